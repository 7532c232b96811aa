/*
 * Changes which paths the cloud backup covers, adding or excluding them according to mAdd.
 * validateArgs turns the -f arguments into canonical paths in mKeptPaths, getFormatXML builds the
 * request from that list, and resultHandler names the same paths once the agent agrees. The
 * request therefore depends on a successful validation before it.
 */
#include "cli/BackupSelectionCommand.h"

#include "cli/FormatXml.h"
#include "cli/SignInState.h"
#include "cli/Utilities.h"
#include "db/DataSet.h"

#include <QDir>
#include <QFileInfo>

BackupSelectionCommand::BackupSelectionCommand(bool add, const char* commandWord, const char* glossary,
                                               const char* pathGlossary)
    : mAdd(add), mPaths(own(arg_filen("f", nullptr, "PATH", 1, 100, pathGlossary))) {
    mCmdName = word(commandWord, false, 1, 1, glossary);
    setArgtable({mCmdName, mPaths, mBackground});
}

// The base call parses the command line and must come first, since mPaths holds the typed values
// only afterwards. Clearing the list keeps a repeated validation from doubling the paths.
int BackupSelectionCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    if (rc != 0) return rc;
    mKeptPaths.clear();
    for (int i = 0; i < mPaths->count; ++i) {
        const QString given = Utilities::findUnicode(mPaths->filename[i]);
        const QString canonical = Utilities::pathToCanonical(given);
        if (canonical.isEmpty()) {
            // The later paths are not looked at.
            Utilities::printAsUTF8("Wrong path " + given + " passed to -f option\n", stderr);
            return 3;
        }
        mKeptPaths.append(canonical);
    }
    return 0;
}

std::string BackupSelectionCommand::getFormatXML() {
    QStringList files;
    QStringList folders;
    parseFilesFolders(mKeptPaths, files, folders);
    return FormatXml::formatAddRemoveToBackup(files, folders, mAdd);
}

int BackupSelectionCommand::resultHandler(BackupConn& conn) {
    std::string status;
    std::string alert;
    if (!mAnswer.empty()) {
        const DataSet answer = DataSet::fromXML(mAnswer);
        answer.getOptionalStringVal("status", status);
        answer.getOptionalStringVal("alert", alert);
    }
    // An empty answer or one without a status leaves status empty and so counts as a failure.
    if (status != "OK") {
        // Before a sign-in the agent has no selection to change.
        if (SignInState::reportIfSignedOut(conn)) return 4;
        fprintf(stderr, "Failed: %s\n", alert.empty() ? "the agent did not change the selection" : alert.c_str());
        return 4;
    }
    // An alert beside an OK status is only passed on; the result stays 0.
    if (!alert.empty()) fprintf(stderr, "%s\n", alert.c_str());
    for (const QString& path : mKeptPaths)
        Utilities::printAsUTF8((mAdd ? "Added to the backup: " : "Excluded from the backup: ") + path + "\n");
    return 0;
}

void BackupSelectionCommand::parseFilesFolders(const QStringList& keptPaths, QStringList& files,
                                               QStringList& folders) {
    for (const QString& path : keptPaths) {
        // The selection is written from "root" with backslashes, so /srv/data becomes
        // root\srv\data. The disk is asked at this point whether the path is a folder; one that no
        // longer exists goes among the files.
        const QString selection = "root" + QDir::toNativeSeparators(path).replace('/', '\\');
        const QFileInfo info(path);
        (info.exists() && info.isDir() ? folders : files).append(selection);
    }
}

#include "cli/BackupSelectionCommand.h"

#include "cli/FormatXml.h"
#include "cli/Utilities.h"

BackupSelectionCommand::BackupSelectionCommand(bool add, const char* commandWord, const char* glossary,
                                               const char* pathGlossary)
    : mAdd(add), mPaths(own(arg_filen("f", nullptr, "PATH", 1, 100, pathGlossary))) {
    mCmdName = word(commandWord, false, 1, 1, glossary);
    setArgtable({mCmdName, mPaths, mBackground});
}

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

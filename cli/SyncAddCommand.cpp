/*
 * Asks the agent to add a local folder to cloud sync and explains its answer. validateArgs settles
 * the folder path before any request is made, getFormatXML sends it with the options, and
 * resultHandler reads "createFolderRC" from the answer. A request that fails outright goes through
 * execFailed instead, which checks whether the device is signed in at all.
 */
#include "cli/SyncAddCommand.h"

#include "cli/CloudSyncUnavailable.h"
#include "cli/FormatXml.h"
#include "cli/LocalFolderCheck.h"
#include "cli/SignInState.h"
#include "cli/Utilities.h"
#include "db/DataSet.h"

SyncAddCommand::SyncAddCommand()
    : mFolderArg(own(arg_file1("f", nullptr, "PATH", "Folder path to add to sync"))),
      mRename(own(arg_str0(nullptr, "rename", nullptr,
                           "New name for folder in the cloud. Default is the last folder in the path name"))),
      mMerge(own(arg_lit0(nullptr, "merge", "Merge this folder with an existing folder in the cloud"))),
      mCaching(own(arg_lit0(nullptr, "caching", "Cache this folder (not marked as available offline)"))) {
    mCmdName = word("sync-add", false, 1, 1, "Add local folders to cloud sync");
    setArgtable({mCmdName, mFolderArg, mRename, mMerge, mCaching});
}

int SyncAddCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    if (rc != 0) return rc;
    // The request carries the canonical path, not the text typed; an empty one means the folder
    // was not accepted, and the command ends with 3.
    mFolder = LocalFolderCheck::canonicalFolder(mFolderArg->filename[0], "Wrong path in -f option\n");
    return mFolder.isEmpty() ? 3 : 0;
}

std::string SyncAddCommand::getFormatXML() {
    // Without --rename the name is sent as a null QString.
    const QString name = mRename->count > 0 ? Utilities::findUnicode(mRename->sval[0]) : QString();
    return FormatXml::formatCloudSyncCommand("addToCloudSync", mFolder, mMerge->count > 0, name, mCaching->count > 0);
}

int SyncAddCommand::resultHandler(BackupConn& conn) {
    if (mAnswer.empty()) return CloudSyncUnavailable::report(conn);
    const DataSet answer = DataSet::fromXML(mAnswer);
    std::string code;
    // An answer without a result code counts as a failure, so success is told only on an explicit
    // "OK".
    if (!answer.getOptionalStringVal("createFolderRC", code)) {
        fprintf(stderr, "Failed: the agent's answer names no result\n");
        return 4;
    }
    if (code == "OK") {
        puts(Utilities::translateRC(code).c_str());
        return 0;
    }
    // The portal's own words say why it refused, e.g. a service the account lacks.
    std::string reason;
    // The reason is optional: when missing, it stays empty and the ": " before it is left out as
    // well.
    answer.getOptionalStringVal("errorMsg", reason);
    fprintf(stderr, "%s%s%s\n", Utilities::translateRC(code).c_str(), reason.empty() ? "" : ": ", reason.c_str());
    std::string suggestion;
    // The option names come from the argument table, so the hint reads "--merge" and "--rename"
    // and follows a change made there. The command still ends with 4, as nothing is retried under
    // the suggested name.
    if (answer.getOptionalStringVal("suggestedNewName", suggestion)) {
        // Merge with the existing cloud folder or take the agent's free name.
        Utilities::printAsUTF8(QString("Use --%1 option or --%2 option (suggestion \"%3\") \n")
                                   .arg(mMerge->hdr.longopts, mRename->hdr.longopts,
                                        QString::fromUtf8(suggestion.c_str())),
                               stderr);
    }
    return 4;
}

int SyncAddCommand::execFailed(BackupConn& conn, const std::string& answer) { return SignInState::reportRefusal(conn, answer); }

/*
 * Checks that -f names a folder, asks the agent to take it out of sync and turns the answer into a
 * message and an exit status. validateArgs has to succeed before getFormatXML, because it stores
 * the canonical path that the request and the refusal message use.
 */
#include "cli/SyncRemoveCommand.h"

#include "cli/CloudSyncUnavailable.h"
#include "cli/FormatXml.h"
#include "cli/SignInState.h"
#include "cli/Utilities.h"
#include "db/DataSet.h"
#include "cli/LocalFolderCheck.h"

SyncRemoveCommand::SyncRemoveCommand()
    : mFolderArg(own(arg_file1("f", nullptr, "PATH", "Folder path to remove from sync"))) {
    mCmdName = word("sync-remove", false, 1, 1, "Remove local folders from cloud sync");
    setArgtable({mCmdName, mFolderArg});
}

int SyncRemoveCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    if (rc != 0) return rc;
    // arg_file1 requires -f, so filename[0] exists once the base check has passed. An empty result
    // means the folder was refused.
    mFolder = LocalFolderCheck::canonicalFolder(mFolderArg->filename[0], "Wrong path in -f option\n");
    return mFolder.isEmpty() ? 3 : 0;
}

std::string SyncRemoveCommand::getFormatXML() {
    return FormatXml::formatCloudSyncCommand("removeFromCloudSync", mFolder, false, QString(), false);
}

int SyncRemoveCommand::resultHandler(BackupConn& conn) {
    if (mAnswer.empty()) return CloudSyncUnavailable::report(conn);
    std::string code;
    const DataSet answer = DataSet::fromXML(mAnswer);
    // An answer that is no object leaves code empty and, unless the sign-in check reports first,
    // ends in the message that names no result.
    if (answer.isType(DataSet::OBJ)) answer.getOptionalStringVal("RemoveCumuloRC", code);
    if (code == "OK") {
        puts(Utilities::translateRC(code).c_str());
        return 0;
    }
    // Asked before the failure code is looked at, so a signed-out state is reported instead of the
    // open-files text.
    if (SignInState::reportIfSignedOut(conn)) return 4;
    if (code == "FolderHasOpenFiles") {
        // The agent's one refusal, also for a folder that is not in sync.
        Utilities::printAsUTF8("Failed: " + mFolder + " is not in cloud sync, or files in it are in use\n", stderr);
        return 4;
    }
    fprintf(stderr, "Failed: %s\n", code.empty() ? "the agent's answer names no result" : Utilities::translateRC(code).c_str());
    return 4;
}

int SyncRemoveCommand::execFailed(BackupConn& conn, const std::string& answer) { return SignInState::reportRefusal(conn, answer); }

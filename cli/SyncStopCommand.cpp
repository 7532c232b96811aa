/*
 * Stops syncing one folder chosen from the agent's list of synced folders. validateArgs borrows
 * sync-start's chooser with its own texts and stores the entry; getFormatXML sends only that
 * entry's id, so it may run only after validateArgs has returned 0.
 */
#include "cli/SyncStopCommand.h"

#include "cli/CloudSyncUnavailable.h"
#include "cli/FormatXml.h"
#include "cli/SyncStartCommand.h"

#include <QString>

namespace {

const SyncStartCommand::ChoiceTexts kSynced = {"getSyncedFoldersList", "Can't find synced cloud folder with name ",
                                               "Missing --name option with a synced cloud folder. Select one of:",
                                               "Missing --name option. There are no synced folders on cloud"};

}  // namespace

SyncStopCommand::SyncStopCommand()
    : mName(own(arg_str0(nullptr, "name", nullptr, "Name of the cloud folder to stop syncing"))) {
    mCmdName = word("sync-stop", true, 1, 1, "Stop syncing a cloud folder");
    setArgtable({mCmdName, mName});
}

int SyncStopCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    return rc != 0 ? rc : SyncStartCommand::chooseFolder(mConn, kSynced, mName, mChosen);
}

std::string SyncStopCommand::getFormatXML() {
    // An entry without id throws here, before anything is sent.
    return FormatXml::formatStopSyncFolderCommand(QString::fromUtf8(mChosen.get("id").value()));
}

int SyncStopCommand::resultHandler(BackupConn& conn) {
    if (mAnswer.empty()) return CloudSyncUnavailable::report(conn);
    const DataSet answer = DataSet::fromXML(mAnswer);
    // Success is read from the presence of folderEntry, not from a return code. The type test
    // comes first, so the attribute is looked up only in an object; anything else is printed raw
    // with status 5.
    if (!answer.isType(DataSet::OBJ) || answer.getAttributeNoThrow("folderEntry") == DataSet::NullDataSet) {
        fprintf(stderr, "Bad result:\n%s", mAnswer.c_str());
        return 5;
    }
    puts("Finished successfully");
    return 0;
}

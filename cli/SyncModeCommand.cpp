/*
 * One flag, set by the derived class, decides both the request that is sent and the description of
 * the command word. The help texts are handed in ready-made and printed as they are.
 */
#include "cli/SyncModeCommand.h"

#include "cli/FormatXml.h"
#include "db/DataSet.h"

SyncModeCommand::SyncModeCommand(bool suspend, const char* words, const char* shortHelp, const char* longHelp)
    : mSuspend(suspend), mShortHelp(shortHelp), mLongHelp(longHelp) {
    mCmdName = word(words, true, 1, 1, suspend ? "Suspend cloud sync" : "Unsuspend cloud sync");
    setArgtable({mCmdName});
}

std::string SyncModeCommand::getFormatXML() { return FormatXml::formatCloudSyncSetSuspend(mSuspend); }

int SyncModeCommand::resultHandler(BackupConn&) {
    // No answer counts as success here, while the folder commands hand it to CloudSyncUnavailable.
    if (mAnswer.empty()) {
        puts("Operation finished");
        return 0;
    }
    // An answer that is no single value throws; the program reports it.
    printf("Cumulo sync is %s.\n", DataSet::fromXML(mAnswer).value());
    return 0;
}

void SyncModeCommand::printShortHelpStr(FILE* out) { fprintf(out, " %s", mShortHelp); }

void SyncModeCommand::printLongHelpStr(FILE* out) { fprintf(out, "%s", mLongHelp); }

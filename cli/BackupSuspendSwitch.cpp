#include "cli/BackupSuspendSwitch.h"

#include "cli/FormatXml.h"
#include "db/DataSet.h"

#include <unistd.h>

BackupSuspendSwitch::BackupSuspendSwitch(bool suspend, const char* commandWord, const char* glossary)
    : mSuspend(suspend) {
    mCmdName = word(commandWord, false, 1, 1, glossary);
    setArgtable({mCmdName, mBackground});
}

std::string BackupSuspendSwitch::getFormatXML() { return FormatXml::formatSuspendBackupCmd(mSuspend ? "true" : "false"); }

int BackupSuspendSwitch::follow(BackupConn& conn) {
    const std::string request = FormatXml::formatUpdateCmd();
    bool suspended = false;
    for (int poll = 1; poll <= 2; ++poll) {
        // The agent applies the change within the second.
        if (poll == 2) usleep(1000000);
        std::string answer;
        if (conn.SendToBackService(request, "/status/uiStatusReport", eAAPIExec, &answer) != 0)
            return reportFailure(conn, answer);
        DataSet::fromXML(answer).getOptionalBoolVal("suspended", suspended);
    }
    const char* state = suspended ? "suspended" : "unsuspended";
    if (suspended != mSuspend) {
        fprintf(stderr, "Failed: backup is still %s\n", state);
        return 4;
    }
    printf("Backup is %s\n", state);
    return 0;
}

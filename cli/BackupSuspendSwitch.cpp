#include "cli/BackupSuspendSwitch.h"

#include "cli/FollowPacing.h"
#include "cli/FormatXml.h"
#include "db/DataSet.h"

namespace {

// The agent applies the change within the second.
constexpr unsigned kChangeShowsMs = 1000;

}  // namespace

BackupSuspendSwitch::BackupSuspendSwitch(bool suspend, const char* commandWord, const char* glossary)
    : mSuspend(suspend) {
    mCmdName = word(commandWord, false, 1, 1, glossary);
    setArgtable({mCmdName, mBackground});
}

std::string BackupSuspendSwitch::getFormatXML() { return FormatXml::formatSuspendBackupCmd(mSuspend ? "true" : "false"); }

int BackupSuspendSwitch::follow(BackupConn& conn) {
    const std::string request = FormatXml::formatUpdateCmd();
    bool suspended = false;
    for (FollowPacing pacing;; pacing.pause()) {
        // Told after the read, the time is judged before it: the last read
        // is one the agent had its second for.
        const bool last = pacing.elapsedMs() >= kChangeShowsMs;
        std::string answer;
        if (conn.SendToBackService(request, "/status/uiStatusReport", eAAPIExec, &answer) != 0)
            return reportFailure(conn, answer);
        DataSet::fromXML(answer).getOptionalBoolVal("suspended", suspended);
        if (suspended == mSuspend || last) break;
    }
    const char* state = suspended ? "suspended" : "unsuspended";
    if (suspended != mSuspend) {
        fprintf(stderr, "Failed: backup is still %s\n", state);
        return 4;
    }
    printf("Backup is %s\n", state);
    return 0;
}

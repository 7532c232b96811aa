/*
 * Prints the agent's status report as a few aligned lines. The backup line is built by static
 * methods because RunFollower uses them too: after a backup it polls the report until backupLine
 * equals the lastBackupLine of the run's result.
 */
#include "cli/StatusCommand.h"

#include "cli/FormatXml.h"
#include "db/DataSet.h"

StatusCommand::StatusCommand() {
    mCmdName = word("status", false, 1, 1, "Get status");
    setArgtable({mCmdName});
}

std::string StatusCommand::getFormatXML() { return FormatXml::formatStatusReport(); }

namespace {

std::string item(const DataSet& report, const char* name) {
    std::string value;
    report.getOptionalStringVal(name, value);
    return value;
}

}  // namespace

// RunFollower compares this text as a whole, so both sides must get it from here; a label changed
// in one place alone would keep them from matching.
std::string StatusCommand::lastBackupLine(const std::string& result) {
    return "Last backup status : " + (result.empty() ? std::string("Backup has not run yet") : result);
}

std::string StatusCommand::backupLine(const DataSet& report) {
    if (item(report, "connected") != "Connected") return std::string();
    const std::string displayMsg = item(report, "displayMsg");
    // A current message hides the last result. Its label differs from the one in lastBackupLine,
    // so RunFollower does not take it for the ended run's line.
    if (!displayMsg.empty()) return "Backup status      : " + displayMsg;
    return lastBackupLine(item(report, "taskDescription"));
}

int StatusCommand::resultHandler(BackupConn&) {
    if (mAnswer.empty()) {
        fputs("Connection to server failed\n", stderr);
        return 4;
    }
    const DataSet report = DataSet::fromXML(mAnswer);
    const std::string connected = item(report, "connected");
    const std::string connDescription = item(report, "connDescription");
    // The agent's description is shown when there is one, else the bare state such as "Connected".
    const std::string connection = connDescription.empty() ? connected : connDescription;
    const char* syncMark = item(report, "serverType") == "portal" && item(report, "CloudSyncMode") == "disabled"
                               ? "[ sync suspended ]"
                               : "";
    const char* backupMark = item(report, "suspended") == "true" ? "[ backup suspended ] " : "";
    printf("Status             : %s  %s%s\n", connection.c_str(), backupMark, syncMark);
    printf("Username           : %s\n", item(report, "username").c_str());
    const std::string backup = backupLine(report);
    if (!backup.empty()) printf("%s\n", backup.c_str());
    return 0;
}

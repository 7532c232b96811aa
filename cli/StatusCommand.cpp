#include "cli/StatusCommand.h"

#include "cli/FormatXml.h"
#include "db/DataSet.h"

StatusCommand::StatusCommand() {
    mCmdName = word("status", false, 1, 1, "Get status");
    setArgtable({mCmdName});
}

std::string StatusCommand::getFormatXML() { return FormatXml::formatStatusReport(); }

int StatusCommand::resultHandler(BackupConn&) {
    if (mAnswer.empty()) {
        fputs("Connection to server failed\n", stderr);
        return 4;
    }
    const DataSet report = DataSet::fromXML(mAnswer);
    auto item = [&](const char* name) {
        std::string value;
        report.getOptionalStringVal(name, value);
        return value;
    };
    const std::string connected = item("connected");
    const std::string connDescription = item("connDescription");
    const std::string taskDescription = item("taskDescription");
    const std::string displayMsg = item("displayMsg");
    const std::string connection = connDescription.empty() ? connected : connDescription;
    const char* syncMark =
        item("serverType") == "portal" && item("CloudSyncMode") == "disabled" ? "[ sync suspended ]" : "";
    const char* backupMark = item("suspended") == "true" ? "[ backup suspended ] " : "";
    printf("Status             : %s  %s%s\n", connection.c_str(), backupMark, syncMark);
    printf("Username           : %s\n", item("username").c_str());
    if (connected == "Connected") {
        if (!displayMsg.empty())
            printf("Backup status      : %s\n", displayMsg.c_str());
        else
            printf("Last backup status : %s\n",
                   taskDescription.empty() ? "Backup has not run yet" : taskDescription.c_str());
    }
    return 0;
}

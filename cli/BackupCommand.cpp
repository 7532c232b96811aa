#include "cli/BackupCommand.h"

#include "cli/FormatXml.h"
#include "cli/ProgressLine.h"
#include "db/DataSet.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace {

const useconds_t kPollInterval = 1000000;

}  // namespace

int BackupCommand::resultHandler(BackupConn& conn) {
    const std::string typed = mCmdName->sval[0];
    if (isBackground()) {
        printf("%s file-level backup in background\n", typed.c_str());
        return 0;
    }
    const bool suspendCommand = typed == "backup-suspend" || typed == "backup-unsuspend";
    const std::string request = FormatXml::formatUpdateCmd();
    bool running = false;
    bool suspended = false;
    bool wasRunning = false;
    std::string current;
    std::string taskStatus;
    std::string taskDescription;
    ProgressLine line(stdout);
    for (int poll = 1;; ++poll) {
        std::string answer;
        if (conn.SendToBackService(request, "/status/uiStatusReport", eAAPIExec, &answer) != 0) {
            fputs("Error in the service\n", stderr);
            return 5;
        }
        // An item missing from a report keeps the last poll's value.
        const DataSet report = DataSet::fromXML(answer);
        report.getOptionalBoolVal("ActiveRunning", running);
        const bool described = report.getOptionalStringVal("ActiveDescription", current);
        report.getOptionalBoolVal("suspended", suspended);
        report.getOptionalStringVal("taskDescription", taskDescription);
        report.getOptionalStringVal("taskStatus", taskStatus);
        const std::string taskLine = taskStatus + ": " + taskDescription;

        if (suspendCommand) {
            if (poll == 1) {
                usleep(kPollInterval);
                continue;
            }
            printf("Backup is %s\n", suspended ? "suspended" : "unsuspended");
            return 0;
        }
        if (suspended) {
            fprintf(stderr, "Failed: Backup is suspended, can't %s\n", typed.c_str());
            return 4;
        }
        if (running || wasRunning) {
            // A kept description already carries its dots.
            if (running && described && !current.empty()) current += "...";
            if (current != line.last()) {
                if (current.empty()) current = taskLine;
                line.show(current);
            }
            if (!running) {
                line.end();
                return 0;
            }
            wasRunning = true;
        } else if (poll == 3) {
            printf("%s\n", taskLine.c_str());
            return 0;
        }
        usleep(kPollInterval);
    }
}

void BackupCommand::parseFilesFolders(const QStringList& keptPaths, QStringList& files, QStringList& folders) {
    for (const QString& path : keptPaths) {
        const QString selection = "root" + QDir::toNativeSeparators(path).replace('/', '\\');
        const QFileInfo info(path);
        (info.exists() && info.isDir() ? folders : files).append(selection);
    }
}

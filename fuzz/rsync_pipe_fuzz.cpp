// The local backup's reading of what its rsync children report: the lines
// of the message pipe (progress, totals, failed files, the server's
// failures), which carry file names from the backed-up tree and texts from
// the backup server, and the pieces of rsync's per-file log. Input: lines;
// a line starting with "L" is a log line (read in pieces of at most 511
// bytes, as the task reads the file), every other one a pipe line. The
// percentage must read 100 once finished and 0 while collecting, and every
// log entry must carry a status and a name without a folder separator.
#include "agent/localBackup/BackupMethodCallback.h"
#include "agent/localBackup/CBackupTask.h"
#include "agent/localBackup/LinuxBackupStorage.h"
#include "agent/localBackup/LocalBackupSettings.h"
#include "common/NetworkSharesHandler.h"
#include "common/Paths.h"
#include "db/DB.h"
#include "libcloudBackup/portal/SLAManager.h"
#include "libmodules/Logger.h"
#include "tests/support/SourceTree.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

struct NoSla : SLAManager {
    bool isServiceEnabled(const char*) override { return false; }
    bool isBackupServiceEnabled() override { return false; }
    bool isSyncServiceEnabled() override { return false; }
};

struct NoOwner : BackupMethodCallback {
    void onStart() override {}
    void onStop() override {}
};

CBackupTask* task() {
    static CBackupTask* single = [] {
        char folder[] = "/tmp/rsync_pipe_fuzz.XXXXXX";
        if (!mkdtemp(folder)) abort();
        const std::string root = folder;
        for (const char* sub : {"/etc", "/db", "/run"})
            if (mkdir((root + sub).c_str(), 0755) != 0) abort();
        std::ifstream in(sourcePath("res/schema.xml"), std::ios::binary);
        std::stringstream schema;
        schema << in.rdbuf();
        std::ofstream(root + "/etc/schema.xml") << schema.str();
        Paths::setOverride(PathId::EtcDir, root + "/etc");
        Paths::setOverride(PathId::DbDir, root + "/db/");
        Paths::setOverride(PathId::RunDir, root + "/run");
        DB* db = DB::instance();
        auto* logger = new Logger(LOG_SOURCE_AGENT, nullptr, "file:rsync_pipe_fuzz?mode=memory&cache=shared");
        logger->InitDB();
        Logger::mInstance = logger;
        static NoSla sla;
        static NoOwner owner;
        static NetworkSharesHandler shares;
        auto* settings = new LocalBackupSettings(db, &sla);
        return new CBackupTask(&owner, createStorageIface(nullptr, &shares, root + "/db"), root + "/db", *settings);
    }();
    return single;
}

void logPieces(const std::string& line) {
    // fgets hands over at most 511 bytes, the line end with the last piece.
    const std::string text = line + "\n";
    for (size_t at = 0; at < text.size(); at += 511) {
        const std::string piece = text.substr(at, 511);
        if (piece.find('\0') != std::string::npos) continue;
        const char* status = nullptr;
        std::string path, fileName;
        if (!CBackupTask::rsyncLogEntry(piece.c_str(), status, path, fileName)) continue;
        if (!status || fileName.empty()) abort();
        if (fileName.find_first_of("/\\") != std::string::npos) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CBackupTask* target = task();
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        if (!line.empty() && line[0] == 'L')
            logPieces(line.substr(1));
        else
            target->MsgHandler(line.c_str());
        start = end + 1;
    }
    RepliTaskStatus status = target->taskStatus();
    const int percentage = status.getPercentage();
    if ((status.mFinished && percentage != 100) || (!status.mFinished && status.mCollecting && percentage != 0)) abort();
    return 0;
}

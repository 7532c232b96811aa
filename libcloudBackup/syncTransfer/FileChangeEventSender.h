#pragma once
// Tells the local clients about the files downloads changed in the synced
// folders: one "fileChangeEvent" server event per burst of changes, sent
// once a second passed without a change or the burst is older than the
// quiet-time limit ("/config/agent/timeoutNotifyOnSync", 600 without a
// value). Sends a pending burst when it goes.
// Threads: updateEvent from any thread; construction, destruction, apply
// and the idle tick on the main thread.
#include "db/DBListener.h"
#include "libagent/IdleServiceHandler.h"
#include "libcloudBackup/syncTransfer/FileChangeEventSenderIface.h"

#include <mutex>
#include <string>

class FileChangeEventSender : public FileChangeEventSenderIface, public DBListener, public IdleServiceHandler {
public:
    static constexpr const char* TIMEOUT_PATH = "/config/agent/timeoutNotifyOnSync";

    explicit FileChangeEventSender(DB* db);
    ~FileChangeEventSender() override;
    FileChangeEventSender(const FileChangeEventSender&) = delete;
    FileChangeEventSender& operator=(const FileChangeEventSender&) = delete;

    void updateEvent(const std::string& path, const std::string& name, E_BackupFileStatus kind) override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "FileChangeEventSender"; }
    void IdleHandler() override;
    void onTimeout();

private:
    std::mutex mutex;
    std::string firstName;
    std::string firstPath;
    int added = 0;
    int updated = 0;
    int deleted = 0;
    // The burst's total at the last tick; -1 when none was noted.
    int notedTotal = -1;
    // Uptime second of the burst's first change: a wall clock set back must
    // not hold an old burst.
    unsigned burstStart = 0;
    int quietLimitSeconds = 600;
    DB* db;
};

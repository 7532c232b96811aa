#pragma once
// The agent's answers to what the sync engine asks of the cloud backup
// module (the agent flag, the database, share paths through the logical
// file system), until that module owns the engine. Borrows both; they
// outlive it. Any thread.
#include "libcloudBackup/syncEngine/SyncModuleServices.h"

class BackupFSHelper;

class AgentSyncModuleServices : public SyncModuleServices {
public:
    AgentSyncModuleServices(DB* db, BackupFSHelper* logicalFS) : mDB(db), mLogicalFS(logicalFS) {}

    bool isAgent() override { return true; }
    DB* getDB() override { return mDB; }
    void getPhysicalPathToShare(const std::string& sharePath, std::string& physicalPath) override;
    bool getShareFullPathAndVol(const std::string& path, std::string& fullPath, std::string& volume) override;

private:
    DB* mDB;
    BackupFSHelper* mLogicalFS;
};

#pragma once
// The event log's file-system helper on this platform: one fixed folder (the
// database folder), always ready, whatever volume is asked for. Created by
// the start-up over the database folder and owned by the event log.
#include "libmodules/FSHelper.h"

#include <string>

class WYXFSHelper : public FSHelper {
public:
    explicit WYXFSHelper(const std::string& folder);

    bool getVolumePath(const std::string& volume, std::string& path,
                       DBTransaction* transaction) override;
    std::string getReadyVolume(DBTransaction* transaction) override;
    bool isStorageInitialized() override;
    void registerListener(DBListener* listener) override;
    bool forcePersistentStorage() override;

private:
    const std::string mFolder;
};

#pragma once
// Fills "/status/device" once the configuration is loaded: the running
// version, the platform, the installed pages' version GUID and an idle
// upgrade state; and answers "/proc/device/timeToReboot" (always null: no
// restart is ever scheduled). Registered by FIRM_init; main thread, except
// supply, which runs on the reading thread and touches no state.
#include "db/DBListener.h"
#include "db/ProcHandler.h"

#include <string>

class DB;

class FirmwareDBListener : public DBListener, public ProcHandler {
public:
    explicit FirmwareDBListener(DB* db) : mDB(db) {}

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "firmware db"; }
    DataSet supply(const std::string& path) override;

    // The MD5 of the administration pages' archive as lower-case hex,
    // cached once read; empty (and not cached) when it cannot be read.
    std::string getVersionGuid();
    static std::string getAgentPlatform();

private:
    DB* mDB;
    std::string mGuid;
};

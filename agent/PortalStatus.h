#pragma once
// Remembers whether the portal the agent is signed in to is at least version
// 5.0.25, for the status report, which creates the instance on first use.
// One process-wide instance until terminate(). Main thread only: apply runs
// inside configuration transactions and readers run on the main thread.
#include "db/DBListener.h"

class DB;

class PortalStatus : public DBListener {
public:
    // Creates the instance over DB::instance() on the first call.
    static PortalStatus* getInstance();
    static void terminate();

    ~PortalStatus() override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "portal status"; }

    // True when the portal's version is 5.0.25.0 or later.
    bool mPortalVersionAtLeast5_0_25 = false;

private:
    explicit PortalStatus(DB* db);

    static PortalStatus* mInstance;
    DB* mDB;
};

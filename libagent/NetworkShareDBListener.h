#pragma once
// Switches the skipping of network shares from the configuration: the
// cloud-backup setting applies while the agent serves the portal, the
// local-backup setting under every other server type. The agent core
// creates one beside the shares handler, calls init() before the
// configuration is loaded (so the load applies all three paths once), and
// keeps both for the daemon's life.
//
// Threads: main thread only (configuration applies). The handler and the
// database are borrowed and must outlive the listener.
#include "db/DBListener.h"

#include <string>

class DBInterface;
class INetworkSharesHandler;

class NetworkShareDBListener : public DBListener {
public:
    NetworkShareDBListener(DBInterface& db, INetworkSharesHandler& handler);
    ~NetworkShareDBListener() override;
    NetworkShareDBListener(const NetworkShareDBListener&) = delete;
    NetworkShareDBListener& operator=(const NetworkShareDBListener&) = delete;

    // Registers for the server type and both settings, in that order.
    void init();
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "Network Mount Manager"; }

    // The setting in force: the local-backup one when the local flag is set.
    bool excludeNetworkShares() const;

    static const char* const kCloudPath;
    static const char* const kLocalPath;
    static const char* const kServerTypePath;

private:
    bool mLocal = false;
    INetworkSharesHandler& mHandler;
    bool mCloudExclude = false;
    bool mLocalExclude = false;
    DBInterface& mDB;
    bool mRegistered = false;
};

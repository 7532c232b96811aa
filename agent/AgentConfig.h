#pragma once
// Gives the device a host name when its configuration has none, and tells
// the local clients (server event "proxyConfigurationChanged") when the proxy
// settings changed. One process-wide instance, created before the
// configuration is loaded so that loading already passes through it.
// Main thread only, inside configuration transactions.
#include "db/DBListener.h"

class DB;

class AgentConfig : public DBListener {
public:
    // The first call creates and registers the instance; later calls return
    // it and ignore db.
    static AgentConfig* getInstance(DB* db);
    static void terminate();

    ~AgentConfig() override;
    bool canonize(DB* db, DBTransaction* tx, const std::string& path, DataSet data,
                  std::vector<std::string>* problems) override;
    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    const char* name() override { return "agent config"; }

private:
    explicit AgentConfig(DB* db);

    static AgentConfig* mInstance;
    DB* mDB;
};

#pragma once
// Decides what the daemon's local HTTP server answers and where it listens.
// Builds three response maps once: the administration pages for a device
// without a working NAS connection, the pages of normal operation, and a
// redirect to the web interface of the attached NAS; each carries the REST
// bridge "/admingui/api/" to the default AAPI map. Installs one of them and
// switches by the server type and the NAS connection state, and sets the
// listen ports from "/config/agent/http", publishing the ports in use under
// "/status/agent/httpServer".
//
// Every listen list starts with a loopback listener on a port the system
// chooses, which therefore survives every change of the settings (the
// management module's tunnel uses it).
//
// Main thread only. The database and the server are not owned and must
// outlive the controller; its destructor leaves the server without a map.
#include "db/DBListener.h"

#include <memory>
#include <string>

class AAPISResponseMap;
class DB;
class HTTPServer;
class HTTPStaticRedirectFactory;

class HTTPSrvController : public DBListener {
public:
    HTTPSrvController(DB* db, HTTPServer* server, const std::string& webFolder);
    ~HTTPSrvController() override;

    void apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) override;
    void migrate(DB*, DBTransaction*, const std::string&, DataSet, unsigned long long,
                 unsigned long long) override {}
    const char* name() override { return "HTTP Server Controller"; }

private:
    void applyListenPorts(DataSet settings);
    void chooseResponseMap();

    DB* mDB;
    HTTPServer* mServer;
    std::unique_ptr<AAPISResponseMap> mNotConnectedMap;
    std::unique_ptr<AAPISResponseMap> mNormalMap;
    std::unique_ptr<AAPISResponseMap> mRedirectMap;
    // Owned by mRedirectMap.
    HTTPStaticRedirectFactory* mRedirectFactory;
};

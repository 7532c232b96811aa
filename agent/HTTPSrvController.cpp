/*
 * Chooses which of three prebuilt response maps the HTTP server answers with and which ports it
 * listens on, both driven by database changes. The constructor fills the maps, installs the
 * not-connected one and registers three listeners. From then on apply sends a change of the HTTP
 * settings to the port code and a change of the server type or internal status to the map choice.
 * The choice reads its inputs from the database again, because it depends on several paths and a
 * notification carries only one of them.
 */
#include "agent/HTTPSrvController.h"

#include "HTTPServer/HTTPServer.h"
#include "HTTPServer/HTTPStaticFileFactory.h"
#include "HTTPServer/HTTPStaticRedirectFactory.h"
#include "HTTPServer/HTTPStaticRules.h"
#include "HTTPServer/HTTP_RESTFactory.h"
#include "db/DB.h"
#include "db/Schema.h"
#include "libaapi/AAPISDbFactories.h"
#include "libaapi/AAPISResponseMap.h"

#include <netinet/in.h>

#include <cstring>

namespace {

const char* const kHttpPath = "/config/agent/http";
const char* const kInternalStatusPath = "/status/agent/internalStatus";
const char* const kServerTypePath = "/config/agent/serverType";
const char* const kApiPrefix = "/admingui/api/";
const eAAPIMethod kBridgeMethods[] = {AAPI_GET, AAPI_PUT, AAPI_POST, AAPI_DELETE};

void addRestBridge(AAPISResponseMap* map) {
    // Each method in each map gets a factory object of its own; all of them share the default
    // response map.
    for (eAAPIMethod method : kBridgeMethods)
        map->addFactory(method, kApiPrefix, new HTTP_RESTFactory(getDefaultResponseMap(), ""));
}

}  // namespace

HTTPSrvController::HTTPSrvController(DB* db, HTTPServer* server, const std::string& webFolder)
    : mDB(db),
      mServer(server),
      mNotConnectedMap(new AAPISResponseMap),
      mNormalMap(new AAPISResponseMap),
      mRedirectMap(new AAPISResponseMap),
      mRedirectFactory(new HTTPStaticRedirectFactory) {
    mNotConnectedMap->addFactory(AAPI_GET, "/",
                                 new HTTPStaticFileFactory(webFolder, wyx_nc_rules, wyx_nc_rules_count));
    addRestBridge(mNotConnectedMap.get());

    mNormalMap->addFactory(AAPI_GET, "/",
                           new HTTPStaticFileFactory(webFolder, wyx_fh_rules, wyx_fh_rules_count));
    addRestBridge(mNormalMap.get());

    mRedirectMap->addFactory(AAPI_GET, "/", mRedirectFactory);
    addRestBridge(mRedirectMap.get());
    // Adds eight factories, four methods for each of two paths, for the agent's own configuration
    // and status calls.
    for (eAAPIMethod method : kBridgeMethods) {
        for (const char* path : {"/admingui/api/config/agent/", "/admingui/api/status/agent/"})
            mRedirectMap->addFactory(method, path,
                                     new HTTP_RESTFactory(getDefaultResponseMap(), kApiPrefix));
    }

    // The server has a map before the first listener can fire.
    mServer->setResponseMap(mNotConnectedMap.get());
    mDB->registerListener(kHttpPath, *this, false);
    mDB->registerListener(kInternalStatusPath, *this, false);
    mDB->registerListener(kServerTypePath, *this, false);
}

HTTPSrvController::~HTTPSrvController() {
    // Unregistering comes first, so that no change can reinstall a map during destruction.
    mDB->unregisterListener(kServerTypePath, *this, false);
    mDB->unregisterListener(kInternalStatusPath, *this, false);
    mDB->unregisterListener(kHttpPath, *this, false);
    // The maps are freed right after this body, so the server has to drop its pointer before that.
    mServer->setResponseMap(nullptr);
}

void HTTPSrvController::apply(DB*, DBTransaction*, const std::string& path, DataSet data) {
    if (path == kHttpPath)
        applyListenPorts(data);
    else if (path == kServerTypePath || path == kInternalStatusPath)
        chooseResponseMap();
}

void HTTPSrvController::applyListenPorts(DataSet settings) {
    // Keeps the low 16 bits: 8080 stays 8080, while 65536 becomes 0, which counts as no configured
    // port.
    const uint16_t port = static_cast<uint16_t>(settings.get("port").intValue() & 0xFFFF);
    // A missing attribute counts as true, so listening beyond loopback takes an explicit false.
    const bool localHostOnly = settings.getAttributeNoThrow("localHostOnly").boolValue(true);
    HTTPServer::ListenPort ports[2] = {
        {0, IPAddress("127.0.0.1", AF_INET), 0},
        {0, IPAddress(localHostOnly ? "127.0.0.1" : "0.0.0.0", AF_INET), port},
    };
    // With port 0 the second entry is cut off by the count; passed on, it would ask for another
    // system-chosen port, possibly on all interfaces.
    mServer->setListenPorts(ports, port ? 2 : 1);

    DataSet status(DataSet::OBJ);
    // Read back after the listen ports are set, because a port picked by the system is known only
    // then.
    status.set("port", DataSet(mServer->getLocalPort()));
    if (mServer->getWCPort() > 0) status.set("globalPort", DataSet(mServer->getWCPort()));
    // A failure is logged by the database; the ports are set all the same.
    (void)mDB->setWithTransaction("/status/agent/httpServer", status);
}

// Decides in order of priority: open to the network gives the normal map, no server type gives the
// not-connected map, and a type other than entry 0 of the enum gives the normal map. For entry 0
// the internal status decides between the redirect and the not-connected map.
void HTTPSrvController::chooseResponseMap() {
    AAPISResponseMap* chosen = mNotConnectedMap.get();
    DataSet localHostOnly = mDB->get("/config/agent/http/localHostOnly", nullptr, true, false);
    DataSet serverType = mDB->get(kServerTypePath, nullptr, true, false);
    if (!localHostOnly.boolValue(true)) {
        chosen = mNormalMap.get();
    } else if (serverType == DataSet::NullDataSet) {
        chosen = mNotConnectedMap.get();
    } else if (strcmp(serverType.get("serverType").value(""), enumString("ServerType", 0).c_str()) != 0) {
        chosen = mNormalMap.get();
    } else {
        // A missing status or a missing "connected" attribute counts as not connected and keeps
        // the map chosen at the top.
        DataSet internal = mDB->get(kInternalStatusPath, nullptr, true, false);
        if (internal != DataSet::NullDataSet && internal.getAttributeNoThrow("connected").boolValue(false)) {
            // The target is set before the map is installed, so the redirect map never goes in
            // with an outdated address.
            mRedirectFactory->setLocation(std::string("http://") +
                                          internal.getAttributeNoThrow("serverIP").value(""));
            chosen = mRedirectMap.get();
        }
    }
    mServer->setResponseMap(chosen);
}

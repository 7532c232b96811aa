// The local API as a process of its own, for the tests that need the user
// and group databases of nss_wrapper (LD_PRELOAD) and clients of other
// users: the database (etc and db folders and the socket from ZOVRA_ETCDIR,
// ZOVRA_DBDIR and ZOVRA_API_SOCKET), the default map, and the local server
// with a session per connection. Arguments: the socket's group, and
// "--no-db-routes" to leave the catch-all routes alone. Prints "ready" once
// listening; ends when its standard input closes.
#include "common/Paths.h"
#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "db/NASSession.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISCommand.h"
#include "libaapi/AAPISDbFactories.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/KOLPLocalServerPosix.h"
#include "libagent/EventHandler.h"
#include "libagent/ServiceDispatcher.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Answers the user name of the request's session.
class WhoAmI : public AAPISCommand {
public:
    void operator()(const AAPIRequest& request, const std::string&, AAPIResponse& response,
                    std::string& body) override {
        response.mStatus = AAPI_RC_OK;
        body = request.mSession->getUser();
    }
};

class WhoAmIFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override { return new AAPISSyncResponder(new WhoAmI); }
    bool exactMatch() override { return true; }
};

// Stops the loop when the test closes our standard input.
class StdinWatch : public EventHandler {
public:
    // The loop does not watch descriptor 0, hence a copy.
    StdinWatch() : EventHandler(EVENT_SEMANTICS_DEFAULT, "stdin") {
        setSocket(dup(0));
        setSelectType(1);
    }
    ~StdinWatch() override { close(getSocket()); }
    void handleEvents() override {
        char buf[64];
        if (read(getSocket(), buf, sizeof buf) <= 0) {
            setSelectType(0);
            ServiceDispatcher::instance()->mRun = false;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s group [--no-db-routes]\n", argv[0]);
        return 2;
    }
    bool dbRoutes = !(argc > 2 && strcmp(argv[2], "--no-db-routes") == 0);
    DB* db = DB::instance();
    DefaultCfgStoreHelper helper(Paths::get(PathId::DbDir) + "/db.xml");
    db->initPersistent(0x0006000002AF0002ULL, &helper);
    AAPISResponseMap* map = getDefaultResponseMap();
    if (dbRoutes) {
        registerAAPISDbFactories();
        map->addFactory(AAPI_GET, "/whoami", new WhoAmIFactory);
    }
    KOLPLocalServerPosix::setSocketGroup(argv[1]);
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    int rc = 0;
    {
        KOLPLocalServerPosix server(db, dispatcher, nullptr, nullptr, 20, nullptr);
        if (!server.isListening()) {
            rc = 3;
        } else {
            StdinWatch watch;
            dispatcher->registerSocketHandler(&watch);
            printf("ready\n");
            fflush(stdout);
            dispatcher->Run();
            dispatcher->unregisterSocketHandler(&watch);
        }
    }
    delete db;
    return rc;
}

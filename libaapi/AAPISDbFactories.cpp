/*
 * Builds the shared route table in layers, relying on the map trying the newest route first.
 * Refusals for requests without a session lie at the bottom, fixed error answers for requests with
 * one come above them, and the database commands go on top. Every route here has the path "/", so
 * method, session and order of registration decide which one wins. Each factory makes a new
 * responder with its own new command, which that responder then owns.
 */
#include "libaapi/AAPISDbFactories.h"

#include "libaapi/AAPISAsyncBResponder.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/DbDelCommand.h"
#include "libaapi/DbGetCommand.h"
#include "libaapi/DbPostCommand.h"
#include "libaapi/DbSetCommand.h"
#include "libaapi/StaticResponse.h"

namespace {

class DefaultGetResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new StaticResponse(AAPI_RC_NOT_FOUND, 1, "Not Found"));
    }
};

class DefaultSetResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new StaticResponse(AAPI_RC_FAILURE, 1, "Unknown URI"));
    }
};

class DefaultNoSessionFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new StaticResponse(AAPI_RC_UNAUTHORIZED, -1, "Not logged in"));
    }
    // Lets the map choose this route without a session. It fits requests that have one as well, so
    // it must stay older than the other routes, or they would get the 401 too.
    bool needSession() override { return false; }
};

class DbGetResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        auto* responder = new AAPISSyncResponder(new DbGetCommand);
        // With a limit of 0, a GET that carries even one byte of body is answered "Request too
        // long" and the command does not run.
        responder->setMaxRequestBodyLen(0);
        return responder;
    }
};

class DbSetResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new DbSetCommand);
    }
};

class DbPostResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISAsyncBResponder(new DbPostCommand);
    }
};

class DbDelResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new DbDelCommand);
    }
};

AAPISResponseMap* sDefaultMap = nullptr;

}  // namespace

AAPISResponseMap* getDefaultResponseMap() {
    if (!sDefaultMap) {
        sDefaultMap = new AAPISResponseMap;
        for (eAAPIMethod method : {AAPI_GET, AAPI_PUT, AAPI_DELETE, AAPI_POST})
            sDefaultMap->addFactory(method, "/", new DefaultNoSessionFactory);
        sDefaultMap->addFactory(AAPI_GET, "/", new DefaultGetResponderFactory);
        for (eAAPIMethod method : {AAPI_PUT, AAPI_DELETE, AAPI_POST})
            sDefaultMap->addFactory(method, "/", new DefaultSetResponderFactory);
    }
    return sDefaultMap;
}

AAPISResponseMap* registerAAPISDbFactories() {
    AAPISResponseMap* map = getDefaultResponseMap();
    // The new routes shadow the fixed answers without removing them. A GET of /x with a session
    // now reaches DbGetCommand; without one it passes over this route and the 404 route, which
    // both need a session, and still ends at the 401.
    map->addFactory(AAPI_GET, "/", new DbGetResponderFactory);
    map->addFactory(AAPI_PUT, "/", new DbSetResponderFactory);
    map->addFactory(AAPI_POST, "/", new DbPostResponderFactory);
    map->addFactory(AAPI_DELETE, "/", new DbDelResponderFactory);
    return map;
}

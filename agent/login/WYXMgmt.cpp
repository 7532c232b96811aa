/*
 * Connects the sign-in commands to HTTP routes and to the database's command table. For a request,
 * the response map picks a factory by method and path, the factory builds a responder around a new
 * command object, and the command fills in the status and body. MGMT_init also creates the
 * listeners, which live in file-level statics because the database is given only plain pointers to
 * them. MGMT_term takes them down again, unregistering before freeing.
 */
#include "agent/login/WYXMgmt.h"

#include "agent/HelpAddresses.h"
#include "agent/login/DateTimeListener.h"
#include "agent/login/GUISessionTable.h"
#include "agent/login/KerbTicketGenerator.h"
#include "agent/login/LoginCommand.h"
#include "agent/login/SSOTicketGenerator.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/SessionCreator.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISAsyncBResponder.h"
#include "libaapi/AAPISCommand.h"
#include "libaapi/AAPISDbFactories.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/NASSessionManager.h"
#include "libagent/ProcLink.h"

#include <memory>

namespace {

// Reports who is signed in. It reads request.mSession without a null test, so its route must not
// be opened to requests that have no session.
class CurrentUserCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest& request, const std::string&, AAPIResponse& response,
                    std::string& body) override {
        try {
            DataSet user(DataSet::OBJ);
            user.setAttribute("username", DataSet(request.mSession->getUser().c_str()));
            user.setAttribute("hasAdminPrivilege", DataSet(request.mSession->actionAllowed(1)));
            // The request URI selects which part of the object is returned, so the reply need not
            // be the whole user object.
            body = DataSet::toXML(user.getSubPath(request.mURI.c_str(), 1));
            response.mStatus = AAPI_RC_OK;
        } catch (const Exception& e) {
            response.mStatus = AAPI_RC_FAILURE;
            body = AAPISUtil::createRcResponse(1, e.what());
        }
    }
};

// Supplies what a sign-in page needs before anyone has signed in, so nothing here may touch
// request.mSession or return data meant for signed-in users.
class GetLoginInfoCommand : public AAPISCommand {
public:
    void operator()(const AAPIRequest&, const std::string&, AAPIResponse& response, std::string& body) override {
        DB* db = DB::instance();
        std::string language = db->get("/config/gui/language", nullptr, false, false).value("");
        // value("") makes a missing setting look like an empty one, so this one test covers both;
        // the help address below works the same way.
        if (language.empty()) language = "en";
        std::string helpBase = db->get("/config/gui/onlineHelpBaseUrl", nullptr, false, false).value("");
        if (helpBase.empty()) helpBase = HelpAddresses::kDefaultOnlineHelpBaseUrl;
        DataSet info(DataSet::OBJ);
        info.setAttribute("language", DataSet(language.c_str()));
        info.setAttribute("hostname", DataSet(db->get("/status/agent/hostname", nullptr, false, false).value("")));
        info.setAttribute("onlineHelpUrl", DataSet(HelpAddresses::onlineHelpUrl(helpBase).c_str()));
        body = DataSet::toXML(info);
        response.mStatus = AAPI_RC_OK;
    }
};

// Ends the session the request came in on and answers with a status only, leaving the body as it
// was.
class LogoutCommand : public AAPISCommand {
public:
    explicit LogoutCommand(NASSessionManager* sessions) : mSessions(sessions) {}
    void operator()(const AAPIRequest& request, const std::string&, AAPIResponse& response, std::string&) override {
        mSessions->logout(request.mSession);
        response.mStatus = AAPI_RC_OK;
    }

private:
    NASSessionManager* mSessions;
};

class CUResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new CurrentUserCommand);
    }
};

// Overrides needSession because the page asks for this before a session exists, and exactMatch so
// that the open route covers this one path and nothing below it.
class NoSessionResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new GetLoginInfoCommand);
    }
    bool needSession() override { return false; }
    bool exactMatch() override { return true; }
};

// Signing in is what creates a session, so needSession must stay false here or nobody could obtain
// one. Unlike the other routes it uses the asynchronous responder.
class LoginResponderFactory : public AAPISResponderFactory {
public:
    LoginResponderFactory(NASSessionManager* sessions, BasicLoginHandler* login)
        : mSessions(sessions), mLogin(login) {}
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISAsyncBResponder(new LoginCommand(mSessions, mLogin));
    }
    bool needSession() override { return false; }
    bool exactMatch() override { return true; }

private:
    NASSessionManager* mSessions;
    BasicLoginHandler* mLogin;
};

class LogoutResponderFactory : public AAPISResponderFactory {
public:
    explicit LogoutResponderFactory(NASSessionManager* sessions) : mSessions(sessions) {}
    AAPISResponder* create(AAPIRequest*, const std::string&) override {
        return new AAPISSyncResponder(new LogoutCommand(mSessions));
    }

private:
    NASSessionManager* mSessions;
};

// These own the listeners. The database and the session creator hold raw pointers from get(), so
// an entry may be reset only when nothing uses its pointer any more.
std::unique_ptr<GUISessionTable> s_gui_session_table;
std::unique_ptr<SessionCreator> s_session_creator;
std::unique_ptr<KerbTicketGenerator> s_kerbTicketGenerator;
std::unique_ptr<SSOTicketGenerator> s_SSOTicketGenerator;
DateTimeListener s_dateTime;
std::unique_ptr<ProcLink> s_timeLink;

}  // namespace

void MGMT_init(DB* db, NASSessionManager* sessions, BasicLoginHandler* login, GSSAPIHelper* kerberos,
               ManagementModule* management) {
    // The routes sit on one process-wide map, so they are added only for the process's own
    // database; another database gets just the time command.
    if (db == DB::instance()) {
        AAPISResponseMap* map = getDefaultResponseMap();
        map->addFactory(AAPI_GET, "/currentuser", new CUResponderFactory);
        map->addFactory(AAPI_GET, "/nosession/logininfo", new NoSessionResponderFactory);
        map->addFactory(AAPI_POST, "/login", new LoginResponderFactory(sessions, login));
        map->addFactory(AAPI_POST, "/logout", new LogoutResponderFactory(sessions));
        s_gui_session_table = std::make_unique<GUISessionTable>(sessions);
        // The creator is given a pointer to the table, so the table has to be built first.
        s_session_creator = std::make_unique<SessionCreator>(db, s_gui_session_table.get());
        s_kerbTicketGenerator = std::make_unique<KerbTicketGenerator>(db, kerberos);
        db->registerCommandListener("DeviceStatus", "getKerbTicket", s_kerbTicketGenerator.get(), CMD_PERM_READ, "");
        s_SSOTicketGenerator = std::make_unique<SSOTicketGenerator>(db, management);
        db->registerCommandListener("DeviceStatus", "getSSOTicket", s_SSOTicketGenerator.get(), CMD_PERM_READ, "");
    }
    // Outside the condition and public, unlike the two ticket commands, which need read
    // permission. The listener is a plain static, so its address holds until the process ends.
    db->registerCommandListener("DeviceStatus", "gettime", &s_dateTime, CMD_PERM_PUBLIC, "");
    s_timeLink = std::make_unique<ProcLink>();
    s_timeLink->publish(db, "/proc/time", &s_dateTime);
}

void MGMT_term(DB* db) {
    db->unregisterCommandListener("DeviceStatus", "gettime", "");
    s_timeLink.reset();
    // Mirrors the condition in MGMT_init: for another database nothing more was registered, and
    // the statics below still belong to the process's one.
    if (db != DB::instance()) return;
    // Each listener goes only after its command is unregistered.
    s_session_creator.reset();
    // Freed after the session creator, which points to it.
    s_gui_session_table.reset();
    db->unregisterCommandListener("DeviceStatus", "getKerbTicket", "");
    s_kerbTicketGenerator.reset();
    db->unregisterCommandListener("DeviceStatus", "getSSOTicket", "");
    s_SSOTicketGenerator.reset();
}

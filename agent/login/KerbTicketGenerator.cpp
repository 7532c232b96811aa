/*
 * Turns a ticket command into an asynchronous helper request and passes the result to the waiting
 * response object. executeOngoing validates everything first and throws on refusal, so nothing is
 * stored for a refused command. mOngoing marks the generator as busy until gssAPIResponse clears
 * it, and mResponse is where the answer goes.
 */
#include "agent/login/KerbTicketGenerator.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"

KerbTicketGenerator::~KerbTicketGenerator() {
    if (mOngoing) mOngoing->abortCommand();
}

DataSet KerbTicketGenerator::execute(const std::string&, const std::string&, const std::string&, DataSet*,
                                     NASSession*) {
    throw Exception("This operation is not supported in synchronous mode");
}

OngoingCommandIface* KerbTicketGenerator::executeOngoing(const std::string&, const std::string& command,
                                                         const std::string&, DataSet* params,
                                                         CmdResponseIface* response, NASSession* session) {
    if (command != "getKerbTicket")
        throw Exception("Internal Error - KerbTicketGenerator got unexpected command " + command);
    DlogFunc(DLOG_DEBUG, "Received Kerberos ticket request\n");
    std::string serverName;
    std::string realm;
    if (params && *params != DataSet::NullDataSet) {
        params->getOptionalStringVal("serverName", serverName);
        params->getOptionalStringVal("realm", realm);
    }
    // Also catches absent parameters, since the name then stays empty. An empty realm is let
    // through to the helper.
    if (serverName.empty()) throw Exception("Failed to get server name");
    if (!mHelper) throw Exception(kNotSupported);
    // mOngoing and mResponse hold one request; a second would overwrite the first one's response
    // pointer and leave that caller unanswered.
    if (mOngoing) throw Exception("Handling of a previous Kerberos ticket request hasn't been completed");
    if (std::string(mDB->get("/status/agent/ssoServer", nullptr, false, false).value("")).empty())
        throw Exception("Command not supported in non-SSO session");
    std::string principal;
    std::string error;
    if (!mHelper->resolveServicePrincipal(serverName, "kolp", realm, principal, error)) throw Exception(error);
    // Stored only after the last check that can refuse, and before the request starts, so the
    // callback finds it.
    mResponse = response;
    mOngoing = mHelper->requestTicket(session, principal, this);
    // The caller gets a plain pointer; ownership stays with mOngoing.
    return mOngoing.get();
}

void KerbTicketGenerator::gssAPIResponse(const std::string& blob, const std::string& error) {
    // Both members are emptied before answering, so a new request made from within the answer is
    // not refused as busy. The finished request lives in the local until this method returns.
    std::unique_ptr<OngoingCommandIface> ended = std::move(mOngoing);
    CmdResponseIface* response = mResponse;
    mResponse = nullptr;
    if (!response) return;
    if (!error.empty()) {
        DlogFunc(DLOG_DEBUG, "Received GSS API response with err=%s\n", error.c_str());
        response->cmdError(1, error);
        return;
    }
    DlogFunc(DLOG_DEBUG, "Received GSS API response with blob size=%d\n", static_cast<int>(blob.size()));
    try {
        DataSet answer(DataSet::OBJ);
        answer.setAttribute("ticket", DataSet(blob.c_str()));
        response->cmdComplete(answer);
    } catch (const Exception& e) {
        response->cmdError(1, e.what());
    }
}

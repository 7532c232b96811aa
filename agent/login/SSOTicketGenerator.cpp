/*
 * Turns a ticket command into a portal request and carries the answer back to whoever issued the
 * command. executeOngoing creates a TicketRequest that plays two parts: the ongoing command for
 * the database side and the response channel for the portal side. The two sides can finish in
 * either order, so mResponse and mPortalDone record which is still open, and the object deletes
 * itself when neither is.
 */
#include "agent/login/SSOTicketGenerator.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/OngoingCommandIface.h"
#include "libaapi/AAPIBufferedResponseChannel.h"
#include "libaapi/AAPIResponse.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementModule.h"

namespace {

// One command's portal request. It ends itself once both sides are done:
// the command answered or abandoned, and the portal request answered,
// aborted or never sent.
class TicketRequest : public AAPIBufferedResponseChannel, public OngoingCommandIface {
public:
    explicit TicketRequest(CmdResponseIface* response) : mResponse(response) {}

    // A request that was not sent counts as done on the portal side, so abortCommand alone can
    // then end the object.
    void setSent(bool sent) { mPortalDone = !sent; }

    void rcvResponse(const AAPIRequest*, const AAPIResponse& response, const std::string& body) override {
        // After an abort there is no channel left: the late portal answer is dropped and only
        // portalDone runs.
        if (CmdResponseIface* channel = takeChannel()) {
            try {
                DataSet answer(DataSet::OBJ);
                // A portal failure is still a completed command, with an empty ticket. Only an
                // exception, such as one from parsing the body, becomes a command error.
                if (response.mStatus == AAPI_RC_OK)
                    answer.setAttribute("ticket", DataSet(DataSet::fromXML(body).value("")));
                else
                    answer.setAttribute("ticket", DataSet(""));
                channel->cmdComplete(answer);
            } catch (const Exception& e) {
                channel->cmdError(1, e.what());
            }
        }
        portalDone();
    }
    void abortResponse(const AAPIRequest*) override {
        if (CmdResponseIface* channel = takeChannel()) channel->cmdError(1, "getSessionToken request ABORTED");
        portalDone();
    }
    // While the portal still holds this object as its channel it has to stay alive, so deletion is
    // left to rcvResponse or abortResponse.
    void abortCommand() override {
        mResponse = nullptr;
        if (mPortalDone) delete this;
    }
    int getTimeout() override { return SSOTicketGenerator::kTimeoutSeconds; }

private:
    // Clearing the member while handing out the pointer means the command cannot be answered again
    // or used after its abort.
    CmdResponseIface* takeChannel() {
        CmdResponseIface* channel = mResponse;
        mResponse = nullptr;
        return channel;
    }
    void portalDone() {
        mPortalDone = true;
        // Answered: the session forgets the command, so no abort follows.
        delete this;
    }

    CmdResponseIface* mResponse;
    bool mPortalDone = true;
};

}  // namespace

DataSet SSOTicketGenerator::execute(const std::string&, const std::string&, const std::string&, DataSet*,
                                    NASSession*) {
    throw Exception("This operation is not supported in synchronous mode");
}

OngoingCommandIface* SSOTicketGenerator::executeOngoing(const std::string&, const std::string& command,
                                                        const std::string&, DataSet*, CmdResponseIface* response,
                                                        NASSession*) {
    if (command != "getSSOTicket")
        throw Exception("Internal Error - SSOTicketGenerator got unexpected command " + command);
    DlogFunc(DLOG_DEBUG, "Received SSO ticket request\n");
    const DataSet request = NASSession::generateCmdDS("getSessionToken", DataSet(DataSet::OBJ), 1);
    auto* ticket = new TicketRequest(response);
    KOLPConnector* connector = mManagement->getConnector();
    if (connector && connector->getState() == eKolpConnected) {
        const std::string deviceName = mDB->get("/config/services/deviceName", nullptr, false, false).value("");
        // Marked as sent before the connector gets the object, so that an abort from then on does
        // not delete a channel the portal side may still call.
        ticket->setSent(true);
        if (!connector->sendKolpRequest(AAPI_POST, "/devices/" + deviceName, DataSet::toXML(request), ticket))
            ticket->setSent(false);
    }
    return ticket;
}

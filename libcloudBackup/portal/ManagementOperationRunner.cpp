/*
 * Takes one operation from connection to a single outcome. start stores the operation, the
 * authentication and where to answer, then connects; updateState hears that the link is up and
 * starts the authentication; doneCalcAuth has the operation send its request; cmdComplete or
 * cmdError delivers the outcome and ends in cleanupOp. These callbacks return at once while mBusy
 * is false, so late reports change nothing. A failure at any of these steps, thrown or reported,
 * is sent through cmdError.
 */
#include "libcloudBackup/portal/ManagementOperationRunner.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DBInterface.h"
#include "libagent/BgTaskMgr.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementRC.h"

#include <utility>

namespace {

const char* const kConnectingText = "Connecting to portal";

bool present(const DataSet& value) { return value != DataSet::NullDataSet; }

// The ManagementRC ordinal and default text of a failure before the link is up.
bool failureOf(eKolpConnectStatus status, int& ordinal, const char*& text) {
    switch (status) {
        // Waiting for a retry already counts as a failure: the command gets one connection
        // attempt, and cmdError then disconnects the link.
        case eKolpWaitingRetry: ordinal = connectFailure; text = "Connection failure"; return true;
        case eKolpFailedPermanent: ordinal = UntrustedCert; text = "Untrusted Certificate Connection"; return true;
        case eKolpFailedUntrustedCA: ordinal = UntrustedCA; text = "Untrusted Certificate Authority"; return true;
        case eKolpFailedSelfSigned:
            ordinal = UntrustedCertSelfSigned;
            text = "Untrusted Certificate - Self signed";
            return true;
        case eKolpFailedExpired: ordinal = UntrustedCertExpired; text = "Untrusted Certificate - Expired"; return true;
        case eKolpFailedNameMismatch:
            ordinal = UntrustedCertDNS;
            text = "Untrusted Certificate - DNS name does not match the host name";
            return true;
        // Other states, such as a connection still in progress, are no failure; ordinal and text
        // stay untouched.
        default: return false;
    }
}

}  // namespace

ManagementOperationRunner::ManagementOperationRunner(DBInterface* db, SSLCtx* ctx, NASSession* session)
    : mDB(db), mCtx(ctx), mSession(session) {}

ManagementOperationRunner::~ManagementOperationRunner() {
    // The connector's last reports must not reach an operation in hand.
    mBusy = false;
    // Members are destroyed in reverse order of declaration, so without this reset mAuth would be
    // freed while the connector still existed.
    mConnector.reset();
}

int ManagementOperationRunner::runOperationAsTask(std::unique_ptr<IManagementOperation> operation,
                                                  std::unique_ptr<IManagementAuthentication> auth,
                                                  const std::string& server) {
    // mOperation is set whenever mBusy is true, so its description can be read here.
    if (mBusy) throw Exception("Already trying to " + mOperation->getOpDescription());
    const int id = BgTaskMgr::instance()->startBgTask(kConnectingText, this, TASK_STATUS_RUNNING, 0);
    start(std::move(operation), std::move(auth), nullptr, id, server);
    return id;
}

OngoingCommandIface* ManagementOperationRunner::runOperation(std::unique_ptr<IManagementOperation> operation,
                                                             std::unique_ptr<IManagementAuthentication> auth,
                                                             CmdResponseIface* answer, const std::string& server) {
    if (mBusy) throw Exception("Already trying to " + mOperation->getOpDescription());
    // Task id 0 marks a direct command. If abortCommand then clears mAnswer, neither target is
    // left and the outcome is only logged.
    start(std::move(operation), std::move(auth), answer, 0, server);
    // The answer may already have been called by now, because start reports a failed connect
    // through cmdError before it returns.
    return this;
}

void ManagementOperationRunner::start(std::unique_ptr<IManagementOperation> operation,
                                      std::unique_ptr<IManagementAuthentication> auth, CmdResponseIface* answer,
                                      int taskId, const std::string& server) {
    // The old link goes while nothing is in hand, so its aborts are ignored.
    mConnector.reset();
    mRetiredOperation.reset();
    // Must be set before connecting: cmdError returns at once while it is false, so an exception
    // from connect would leave the command unanswered.
    mBusy = true;
    mAuth = std::move(auth);
    mAnswer = answer;
    mOperation = std::move(operation);
    mTaskId = taskId;
    try {
        connect(server);
    } catch (const Exception& e) {
        cmdError(connectFailure, e.getMessage());
    }
}

void ManagementOperationRunner::connect(const std::string& server) {
    // Cleared for each attempt; a value left from an earlier link would make updateState ignore
    // this link's connection failures.
    mConnected = false;
    KOLPConnectorCollaborators link;
    link.db = mDB;
    link.ctx = mCtx;
    link.session = mSession;
    link.callback = this;
    // Stored in mConnector before connect is called, so that a state reported from inside that
    // call finds the connector to send on or disconnect.
    mConnector = std::make_unique<KOLPConnector>(server, KOLPLinkPolicy::management(0, 0), link);
    mConnector->connect();
}

void ManagementOperationRunner::sendOpRequest(IManagementOperation* operation, IManagementAuthentication* auth,
                                              KOLPConnector* connector, AAPIBufferedResponseChannel* channel) {
    operation->sendOpRequest(connector, auth, channel, nullptr);
}

void ManagementOperationRunner::updateState(sockaddr_storage, eKolpConnectStatus status, const char* message, int,
                                            long, std::vector<DNSServiceInfo>&) {
    if (!mBusy) return;
    if (status == eKolpConnected) {
        mConnected = true;
        try {
            // The authentication replies through doneCalcAuth; the request is not sent until it
            // does.
            mAuth->calcAuth(this);
        } catch (const Exception& e) {
            cmdError(connectFailure, e.getMessage());
        }
        return;
    }
    int ordinal = 0;
    const char* text = nullptr;
    // Once the link has been up, a later failure status no longer becomes a connection or
    // certificate result here.
    if (mConnected || !failureOf(status, ordinal, text)) return;
    // The connector's own message wins over the default text. For example, eKolpFailedExpired with
    // an empty message gives ordinal 10 and "Untrusted Certificate - Expired".
    cmdError(ordinal, message && *message ? message : text);
}

void ManagementOperationRunner::doneCalcAuth(bool ok, std::string error) {
    if (!mBusy) return;
    if (!ok) {
        cmdError(connectFailure, error);
        return;
    }
    try {
        // The operation is its own response channel, so the portal's reply goes to it, and it
        // reports the outcome to this runner, passed as the last argument.
        mOperation->sendOpRequest(mConnector.get(), mAuth.get(), mOperation.get(), this);
    } catch (const Exception& e) {
        cmdError(connectFailure, e.getMessage());
    }
}

void ManagementOperationRunner::cmdComplete(DataSet result) {
    // The first outcome wins; a second one for the same operation finds mBusy false and is
    // dropped.
    if (!mBusy) return;
    if (mAnswer) {
        // mBusy is still true during this call, so starting another operation from inside the
        // answer throws "Already trying to".
        mAnswer->cmdComplete(result);
    } else if (mTaskId != 0) {
        BgTaskMgr::instance()->endBgTask(mTaskId, TASK_STATUS_COMPLETED, mOperation->getOpProgressDescription(),
                                         result, false);
    } else {
        DlogFunc(DLOG_DEBUG, "ManagementOperationRunner: result of an aborted %s dropped\n",
                 mOperation->getOpDescription().c_str());
    }
    cleanupOp();
}

// A direct command receives a failure as a normal completion whose "rc" and "msg" tell it apart,
// while a task ends as failed with the text as its description. Ordinal 12, for example, gives rc
// "UntrustedCA" and, if a refused authority is recorded, "caDetails".
void ManagementOperationRunner::cmdError(int ordinal, const std::string& text) {
    if (!mBusy) return;
    if (mAnswer) {
        DataSet result(DataSet::OBJ, "ManagementOperationResult");
        result.setAttribute("rc", DataSet(managementRCName(ordinal)));
        result.setAttribute("msg", DataSet(text.c_str()));
        if (ordinal == UntrustedCA) setCaDetails(result);
        mAnswer->cmdComplete(result);
    } else if (mTaskId != 0) {
        DataSet result(DataSet::OBJ, "ManagementResult");
        result.setAttribute("rc", DataSet(managementRCName(ordinal)));
        if (ordinal == UntrustedCert) result.setAttribute("errorMessage", DataSet(text.c_str()));
        if (ordinal == UntrustedCA) setCaDetails(result);
        BgTaskMgr::instance()->endBgTask(mTaskId, TASK_STATUS_FAILED, text, result, false);
    } else {
        DlogFunc(DLOG_DEBUG, "ManagementOperationRunner: failure of an aborted %s dropped: %s\n",
                 mOperation->getOpDescription().c_str(), text.c_str());
    }
    cleanupOp();
}

void ManagementOperationRunner::cmdAborted() {
    // An abort has no result code of its own: it is reported as connectFailure, with the progress
    // description as its text.
    if (mBusy) cmdError(connectFailure, mOperation->getOpProgressDescription());
}

void ManagementOperationRunner::cleanupOp() {
    mAnswer = nullptr;
    mAuth.reset();
    mBusy = false;
    mTaskId = 0;
    mRetiredOperation = std::move(mOperation);
    // mBusy is already false, so states reported by this disconnect are ignored. The connector is
    // not destroyed here because this can run inside its own updateState call.
    if (mConnector) mConnector->disconnect(nullptr, eKolpTransient);
}

// Sets only the description; the other outputs keep the values the caller gave them.
void ManagementOperationRunner::queryBgTask(int, int&, E_TaskRunningStatus&, std::string& description, DataSet&) {
    if (mOperation && mConnector && mConnector->getState() == eKolpConnected)
        description = mOperation->getOpProgressDescription();
    else
        description = kConnectingText;
}

// Leaves result unchanged when no authority is recorded. The organization fields are copied only
// along with a caName, but the fingerprint stands alone: a record with just SHA1Fingerprint gives
// details with only sha1Fingerprint.
void ManagementOperationRunner::setCaDetails(DataSet& result) {
    const DataSet record = mDB->get("/config", nullptr, false, false).getAttributeNoThrow("untrustedCertificate");
    if (!present(record)) return;
    DataSet details(DataSet::OBJ, "UntrustedCADetails");
    const DataSet caName = record.getAttributeNoThrow("caName");
    if (present(caName)) {
        details.setAttribute("caName", caName);
        for (const char* name : {"organization", "organizationUnit"}) {
            const DataSet value = record.getAttributeNoThrow(name);
            if (present(value)) details.setAttribute(name, value);
        }
    }
    const DataSet fingerprint = record.getAttributeNoThrow("SHA1Fingerprint");
    if (present(fingerprint)) details.setAttribute("sha1Fingerprint", fingerprint);
    result.setAttribute("caDetails", details);
}

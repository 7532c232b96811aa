// The device's sign-in over the management link: the answers of the login
// and of the attach with the user's password, and the portal's activation.
#include "libcloudBackup/portal/ManagementModule.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/UsersHandler.h"

namespace {

bool present(const DataSet& value) { return value != DataSet::NullDataSet; }

// Accepts a null body, so an empty answer from the portal reads as one in which the members are
// absent.
DataSet member(const DataSet& body, const char* name) {
    return present(body) ? body.getAttributeNoThrow(name) : DataSet::NullDataSet;
}

DataSet parseBody(const std::string& body) {
    // A body of nothing but white space counts as no body and does not reach the XML parser.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return DataSet::NullDataSet;
    return DataSet::fromXML(body);
}

// Allows for a null request, as the abort handlers use this just for their log line.
std::string requestText(const AAPIRequest* request) { return request ? request->toString() : ""; }

}  // namespace

void ManagementModule::LoginAAPICback::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                                   const std::string& text) {
    try {
        // Parsed before the status is looked at, because a refusal has a body too: refuseLogin
        // takes the message and the code from it.
        const DataSet body = parseBody(text);
        if (response.mStatus != AAPI_RC_OK) {
            mModule->refuseLogin(body);
            return;
        }
        // A successful login may come without a body; the device then counts as connected and the
        // stored settings stay as they were.
        if (present(body)) mModule->storeLoginAnswer(body);
        std::vector<DNSServiceInfo> none;
        // The state changes after the answer is stored, so code that reacts to the connected state
        // finds the new settings. The folder commands are refused until that state is reached.
        mModule->updateState(mModule->mCurrentAddress, eServicesConnected, nullptr, 0, 0, none);
        if (mModule->mConnector) mModule->mConnector->fullyConnected();
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "LoginAAPICback - rcvResponse exception %s\n", e.what());
    }
}

void ManagementModule::LoginAAPICback::abortResponse(const AAPIRequest* request) {
    try {
        DlogFunc(DLOG_ERROR, "LoginAAPICback - Request ABORTED %s\n", requestText(request).c_str());
        // An aborted login says nothing about the account, so the disconnection is marked as
        // transient and not as permanent.
        if (mModule->mConnector) mModule->mConnector->disconnect("login request aborted", eKolpTransient);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "LoginAAPICback - abortResponse exception %s\n", e.what());
    }
}

// Ends the connection after a refused login and decides whether the refusal is final. It also
// copes with a null body: the reason becomes a general text and the refusal counts as transient.
void ManagementModule::refuseLogin(DataSet body) {
    const DataSet msg = member(body, "msg");
    const std::string reason = present(msg) ? msg.value("") : "Login to portal failed : unknown problem";
    // In simplified mode the refusal also marks the device as inactive. An error in that write is
    // logged and does not keep the connection from being closed below.
    if (isSimplifiedMode()) {
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        try {
            mDB->set("/config/services/activationStatus", DataSet("inactive"), tx.get(), false, false);
            if (!mDB->commit(tx.get())) throw Exception(tx->error);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to clean /config/services in DB %s\n", e.what());
        }
    }
    const DataSet rc = member(body, "rc");
    // The code is compared as text: "2" makes the refusal permanent, while another code, or none,
    // leaves it transient.
    const bool signOut = present(rc) && std::string(rc.value("")) == "2";
    if (signOut) requestPermanentDisconnection();
    if (mConnector) mConnector->disconnect(reason.c_str(), signOut ? eKolpPermanentOther : eKolpTransient);
}

// Stores the login answer in three separate transactions: the service terms and template, the
// device's identity, and the portal's status. A failed commit in one is logged and the next still
// runs, so a bad template, say, does not cost the device its name.
void ManagementModule::storeLoginAnswer(DataSet body) {
    {
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        try {
            DataSet sla = mDB->get("/status/services/sla", tx.get(), false, false);
            const DataSet session = member(body, "backupSessionID");
            // Kept in memory and not in the transaction, so it holds even if the commit below
            // fails.
            if (present(session)) mBackupSessionId = session.value("");
            // An answer without "services" leaves the stored list alone, whereas the quota and the
            // agents' data below are overwritten with null when absent.
            if (body.isExist("services")) sla.setAttribute("subscribedServices", member(body, "services"));
            sla.setAttribute("calculatedQuota", member(body, "quota"));
            sla.setAttribute("portalAgentsData", member(body, "portalAgentsData"));
            mDB->set("/status/services/sla", sla, tx.get(), false, false);
            // Three cases: a template in the answer is stored, even if eraseTemplate is set too;
            // without one, a true eraseTemplate clears the stored template; with neither, it
            // stays.
            const DataSet templ = member(body, "template");
            const DataSet erase = member(body, "eraseTemplate");
            if (present(templ))
                mDB->set("/config/template", templ, tx.get(), false, false);
            else if (present(erase) && erase.boolValue(false))
                mDB->set("/config/template", DataSet::NullDataSet, tx.get(), false, false);
            if (!mDB->commit(tx.get())) throw Exception(tx->error);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to set SLA in DB %s\n", e.what());
        }
    }
    {
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        try {
            DataSet settings = mDB->get(kServicesPath, tx.get(), false, false);
            // Only names that the portal sent are replaced. The object was read in this
            // transaction and is written back whole, so the other settings in it survive.
            for (const char* name : {"deviceUID", "deviceName"}) {
                const DataSet value = member(body, name);
                if (present(value) && present(settings)) settings.setAttribute(name, value);
            }
            // The three intervals act on the running module at once and are not written to the
            // settings. An absent one leaves the current value in force.
            const DataSet keepAlive = member(body, "kolpKeepAliveInterval");
            if (present(keepAlive) && mConnector) mConnector->setKeepAliveInterval(keepAlive.intValue());
            const DataSet backupDelay = member(body, "backupDelayInterval");
            if (present(backupDelay)) mBackupDelayInterval = backupDelay.intValue();
            const DataSet syncDelay = member(body, "cloudSyncDelayInterval");
            if (present(syncDelay)) mSyncDelayInterval = syncDelay.intValue();
            if (present(settings)) mDB->set(kServicesPath, settings, tx.get(), false, false);
            if (!mDB->commit(tx.get())) throw Exception(tx->error);
        } catch (const Exception& e) {
            DlogFunc(DLOG_ERROR, "Failed to set deviceName and deviceUID in DB %s\n", e.what());
        }
    }
    std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
    try {
        DataSet status = mDB->get("/status/services/", tx.get(), false, false);
        // An answer without the member clears the stored version. If the member exists but is
        // null, neither branch applies and the old version stays.
        if (!body.isExist("portalVersion"))
            status.setAttribute("portalVersion", DataSet::NullDataSet);
        else if (present(member(body, "portalVersion")))
            status.setAttribute("portalVersion", member(body, "portalVersion"));
        const DataSet displayName = member(body, "userDisplayName");
        // Unlike the version, an absent display name clears the stored one, and the module's own
        // copy is set to "" to match.
        status.setAttribute("userDisplayName", displayName);
        setUserDisplayName(present(displayName) ? displayName.value("") : "");
        const DataSet projects = member(body, "supportProjects");
        // A portal that does not mention projects is recorded as supporting them.
        status.setAttribute("supportProjects", present(projects) ? projects : DataSet(true));
        mDB->set("/status/services/", status, tx.get(), false, false);
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to set portalVersion in DB %s\n", e.what());
    }
}

void ManagementModule::AttachAAPICback::rcvResponse(const AAPIRequest*, const AAPIResponse& response,
                                                    const std::string& text) {
    try {
        const DataSet body = parseBody(text);
        if (response.mStatus != AAPI_RC_OK) {
            std::string reason = "attach failed";
            if (present(body)) {
                const DataSet msg = member(body, "msg");
                reason += present(msg) ? msg.value("") : "Unknown problem";
            }
            if (mModule->mConnector) mModule->mConnector->disconnect(reason.c_str(), eKolpTransient);
            return;
        }
        // The body may be null even on success; storeAttachAnswer deals with that through the
        // members it finds absent.
        mModule->storeAttachAnswer(body);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "AttachAAPICback - rcvResponse exception %s\n", e.what());
    }
}

void ManagementModule::AttachAAPICback::abortResponse(const AAPIRequest* request) {
    try {
        DlogFunc(DLOG_ERROR, "AttachAAPICback - Request ABORTED %s\n", requestText(request).c_str());
        // As with an aborted login, this leaves room for another attempt.
        if (mModule->mConnector) mModule->mConnector->disconnect("attach request aborted", eKolpTransient);
    } catch (const std::exception& e) {
        DlogFunc(DLOG_ERROR, "AttachAAPICback - abortResponse exception %s\n", e.what());
    }
}

// Turns a successful attach into stored credentials and moves on to logging in. The shared secret
// received here takes over from the password that the attach was made with.
void ManagementModule::storeAttachAnswer(DataSet body) {
    const DataSet secret = member(body, "sharedSecret");
    const DataSet deviceName = member(body, "deviceName");
    const bool simplified = isSimplifiedMode();
    // Outside simplified mode both the secret and the device name are required, and the connection
    // is dropped without them. Simplified mode goes on without this check.
    if (!simplified && (!present(secret) || !present(deviceName))) {
        DlogFunc(DLOG_ERROR, "Failed to get %s\n", present(deviceName) ? "shared secret" : "device name");
        if (mConnector) mConnector->disconnect("Failed to get shared secret", eKolpTransient);
        return;
    }
    const DataSet deviceUID = member(body, "deviceUID");
    try {
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        // The whole settings object is read, changed and written back inside one transaction, so
        // members not touched here are kept.
        DataSet settings = mDB->get(kServicesPath, tx.get(), false, false);
        if (!present(settings)) {
            DlogFunc(DLOG_ERROR, "Failed to get services configuration\n");
            if (mConnector) mConnector->disconnect("Failed to get services configuration", eKolpTransient);
            return;
        }
        settings.setAttribute("sharedSecret", secret);
        // The secret replaces the user's password, which is kept no longer
        // than needed: it goes in the commit that stores the secret.
        if (present(secret)) settings.setAttribute("password", DataSet::NullDataSet);
        settings.setAttribute("deviceName", deviceName);
        if (present(deviceUID)) settings.setAttribute("deviceUID", deviceUID);
        // Attached is not yet active in simplified mode: activateDevice is what sets this to
        // "active".
        if (simplified) settings.setAttribute("activationStatus", DataSet("inactive"));
        mDB->set(kServicesPath, settings, tx.get(), false, false);
        // The exception on a failed commit also skips the state change below, so the device does
        // not start logging in with a secret that was not stored.
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
        std::vector<DNSServiceInfo> none;
        updateState(mCurrentAddress, eServicesLoggingIn, nullptr, 0, 0, none);
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "AttachAAPICback Exception: %s\n", e.what());
    }
}

// Handles the activation coming from the portal. The outcome is returned as an object with rc "0"
// and "OK", or rc "1" and a message, so a database error caught here becomes an answer and not an
// exception.
DataSet ManagementModule::activateDevice(DataSet* params) {
    const DataSet none = DataSet::NullDataSet;
    const DataSet secret = params ? member(*params, "sharedSecret") : none;
    const DataSet deviceName = params ? member(*params, "deviceName") : none;
    DataSet answer(DataSet::OBJ);
    if (!present(secret) || !present(deviceName)) {
        // The device name is looked at first: if both are missing, the message names the device
        // name; if just the secret is missing, it names the shared secret.
        const std::string text = std::string("Failed to get ") + (present(deviceName) ? "shared secret" : "device name");
        DlogFunc(DLOG_ERROR, "Activation error: %s\n", text.c_str());
        if (mConnector) mConnector->disconnect("Failed to get shared secret", eKolpTransient);
        answer.setAttribute("rc", DataSet("1"));
        answer.setAttribute("msg", DataSet(text.c_str()));
        return answer;
    }
    // Dereferencing params is sound here, since a null pointer has already led to the return
    // above.
    const DataSet deviceUid = member(*params, "deviceUid");
    try {
        std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
        // No agent-side users on this platform: the activation's user fields
        // create nothing.
        if (mUsersHandler) mUsersHandler->isFirstLogin(tx.get());
        DataSet settings = mDB->get(kServicesPath, tx.get(), false, false);
        if (!present(settings)) {
            DlogFunc(DLOG_ERROR, "Failed to get services configuration\n");
            if (mConnector) mConnector->disconnect("Failed to get services configuration", eKolpTransient);
            answer.setAttribute("rc", DataSet("1"));
            answer.setAttribute("msg", DataSet("Failed to get services configuration"));
            // The transaction goes out of scope without a commit, so nothing has been written.
            return answer;
        }
        settings.setAttribute("sharedSecret", DataSet(secret.value("")));
        settings.setAttribute("deviceName", DataSet(deviceName.value("")));
        settings.setAttribute("activationStatus", DataSet("active"));
        // The request spells this "deviceUid" and the settings "deviceUID"; both spellings are
        // needed. An absent value keeps the stored one.
        if (present(deviceUid)) settings.setAttribute("deviceUID", deviceUid);
        mDB->set(kServicesPath, settings, tx.get(), false, false);
        if (!mDB->commit(tx.get())) throw Exception(tx->error);
        DlogFunc(DLOG_INFO, "Activated from portal\n");
        std::vector<DNSServiceInfo> servers;
        // Reached after the commit, so the login that follows can use the new secret and name. The
        // success answer is filled in last, when nothing above has thrown.
        updateState(mCurrentAddress, eServicesLoggingIn, nullptr, 0, 0, servers);
        answer.setAttribute("rc", DataSet("0"));
        answer.setAttribute("msg", DataSet("OK"));
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "activateDevice Exception: %s\n", e.what());
        answer.setAttribute("rc", DataSet("1"));
        answer.setAttribute("msg", DataSet(e.what()));
    }
    return answer;
}

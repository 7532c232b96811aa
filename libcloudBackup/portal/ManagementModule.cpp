/*
 * Keeps one portal link in step with the stored settings and turns what happens on it into a
 * status object, log entries and notifications. Settings changes enter through apply, and
 * applyServices decides whether to sign out, keep the link or have reconnect build a new
 * connector. The connector reports back through updateState: the first overload maps link states
 * to service states, the second writes them and starts the sign-in request. Timers and other
 * threads leave flags that IdleHandler acts on. mPrevState, mStoredSettings and mServerName carry
 * the memory between these steps, so the order in which they change matters.
 */
#include "libcloudBackup/portal/ManagementModule.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/Password.h"
#include "common/SSLCtx.h"
#include "common/Uptime.h"
#include "common/X509Cert.h"
#include "common/tBaseTimeDate.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/Schema.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISDbFactories.h"
#include "libagent/ClientConnectionEventsManager.h"
#include "libagent/IPHelper.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/ConnectionCallBack.h"
#include "libcloudBackup/portal/KOLPConnector.h"
#include "libcloudBackup/portal/ManagementAuthenticationPassword.h"
#include "libcloudBackup/portal/ManagementAuthenticationSharedSecret.h"
#include "libcloudBackup/portal/ManagementConstants.h"
#include "libcloudBackup/portal/ManagementManager.h"
#include "libcloudBackup/portal/TimeOutManager.h"
#include "libmodules/AuditLog.h"
#include "libmodules/LogFuncs_sync.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

const char* const ManagementModule::kServicesPath = "/config/services/";
const char* const ManagementModule::kStatusPath = "/status/services/ZovraPortal";

namespace {

const char* const kClass = "ServicesStatus";
const char* const kExtTrustedCAPath = "/config/extTrustedCA";
// The constructor and the destructor both walk this list, so a name added here is registered and
// unregistered together. execute has to recognise it as well, or the command ends in the
// unexpected-command exception.
const char* const kModuleCommands[] = {"reconnect",        "attachFolder",          "attachMultiFolders",
                                       "attachFolderAndSave", "attachEncryptedFolder", "isPassphraseValid",
                                       "createFolder",     "createFolderAndSave",   "activateDevice"};
// Recorded in a refused certificate's trace; verification itself does not
// depend on it.
const char* const kFactoryCertIssuer = "/O=Zovra/CN=Zovra Portal";

bool present(const DataSet& value) { return value != DataSet::NullDataSet; }

// The constructor and destructor loop over indexes 0 to 3. A fifth path needs both loop bounds
// raised and a branch of its own in apply, which treats a path it does not recognise as a change
// of the portal settings.
std::string listenPath(int i) {
    switch (i) {
        case 0: return kExtTrustedCAPath;
        case 1: return ManagementModule::kServicesPath;
        case 2: return DB_STATUS_SUBSCRIBED_SERVICES;
        default: return DB_RE_AUTHENTICATION_MODE;
    }
}

// An address that was not set yet has family 0 and gives "", as does a wildcard address, so the
// status shows an empty text instead of 0.0.0.0.
std::string ipText(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return "";
    const IPAddress ip(address);
    return ip.isWildCard() ? "" : ip.str();
}

// Local date-time text of an uptime second.
std::string uptimeAsDate(long uptimeSecond) {
    // Retry times are kept in uptime seconds; the difference between the two clocks moves them to
    // wall time. With uptime 1000 and calendar time 1700000000, a retry at 1030 becomes
    // 1700000030.
    const long wall = uptimeSecond + static_cast<long>(rs_calendar_time()) - static_cast<long>(rs_uptime());
    return tDateTime(wall).strVal();
}

// Missing settings and a missing field both give "", so applyServices can compare new settings
// with mStoredSettings even while the latter is still null.
std::string clearPassword(const DataSet& settings, const char* field) {
    if (!present(settings)) return "";
    const DataSet value = settings.getAttributeNoThrow(field);
    return present(value) ? Password(value.value("")).getClear() : "";
}

std::string textOf(const DataSet& settings, const char* field) {
    if (!present(settings)) return "";
    const DataSet value = settings.getAttributeNoThrow(field);
    return present(value) ? value.value("") : "";
}

// Every certificate of pem text, added to ctx as a trusted authority.
void addTrustedCAs(SSLCtx& ctx, const std::string& pem) {
    // The BIO reads pem's own memory without copying it, so pem has to stay unchanged until
    // BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return;
    // The read returns null at the end of the text and also at a block it cannot parse, so
    // certificates that stand before a broken one are still added.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // With der null on entry, i2d_X509 allocates the buffer itself. It belongs to this loop
        // and has to be released with OPENSSL_free; that call accepts null, which covers a failed
        // encoding.
        unsigned char* der = nullptr;
        const int length = i2d_X509(cert, &der);
        if (length > 0) ctx.addTrustedCA(der, length);
        OPENSSL_free(der);
        X509_free(cert);
    }
    BIO_free(bio);
}

}  // namespace

// No connection is opened here: the connector is first created by reconnect, when apply receives
// settings. The answer channels and the manager are built before the idle and network handlers are
// registered, since events from those lead to code that uses them. The manager borrows the TLS
// context, so mCtx has to exist first.
ManagementModule::ManagementModule(const ManagementModuleCollaborators& with, DeviceIdentity device,
                                   std::string localBackupPath, int tunnelPort, bool noWebSsoCommand)
    : mDB(with.db),
      mIPHelper(with.ipHelper),
      mSession(with.session),
      mUsersHandler(with.usersHandler),
      mEvents(with.events),
      mCtx(std::make_unique<SSLCtx>(eSSLv23ClientMethod)),
      mTunnelPort(tunnelPort),
      mLocalBackupPath(std::move(localBackupPath)) {
    mCtx->enableClientCertVerifyPolicy(kFactoryCertIssuer);
    for (int i = 0; i < 4; ++i) mDB->registerListener(listenPath(i), *this, false);
    for (const char* command : kModuleCommands) mDB->registerCommandListener(kClass, command, this, CMD_PERM_CHANGE, "");
    mLoginCback = std::make_unique<LoginAAPICback>(this);
    mAttachCback = std::make_unique<AttachAAPICback>(this);
    mManager = std::make_unique<ManagementManager>(this, mDB, mCtx.get(), mSession, mIPHelper, with.gssapiHelper,
                                                   std::move(device), noWebSsoCommand);
    ServiceDispatcher::instance()->registerIdleHandler(this);
    if (mIPHelper) mIPHelper->registerNetStatListener(this);
    // The three timers share one callback, so whichever fires leads to the same demand for a new
    // sign-in.
    if (mEvents) {
        mTimeOutManager = std::make_unique<TimeOutManager<ManagementModule>>(mEvents, mDB);
        mTimeOutManager->startTimerListenerSignOut(this, &ManagementModule::callBackAuthenticationRequired);
        mTimeOutManager->startTimerListenerGeneral(this, &ManagementModule::callBackAuthenticationRequired);
        mTimeOutManager->startTimerListenerNetworkLost(this, &ManagementModule::callBackAuthenticationRequired);
    }
}

// Listeners, commands and the idle handler are taken off first, so that settings changes, commands
// and ticks stop arriving before the parts they use are gone.
ManagementModule::~ManagementModule() {
    for (int i = 0; i < 4; ++i) mDB->unregisterListener(listenPath(i), *this, false);
    for (const char* command : kModuleCommands) mDB->unregisterCommandListener(kClass, command, "");
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
    if (mConnectionCallBack) mConnectionCallBack->disconnected(true);
    if (mConnector) mConnector->disconnect(nullptr, eKolpTransient);
    // The connector is deleted here and not left to member destruction, which would destroy
    // mLoginCback and mAttachCback before it. A request still under way holds one of them as its
    // answer channel.
    mConnector.reset();
    if (mTimeOutManager) {
        // These names have to match the ones the timers are known by in TimeOutManager; the
        // constructor starts them through methods and does not pass a name.
        for (const char* name : {"ReAuthenticationGeneral", "ReAuthenticationSignOut", "ReAuthenticationNetworkLost"})
            mTimeOutManager->stopTimerListener(name);
        mTimeOutManager.reset();
    }
    mManager.reset();
}

// A failed read looks the same to the caller as an absent value. Callers that must tell the two
// apart have to use mDB->get and handle the exception themselves.
DataSet ManagementModule::read(const std::string& path) {
    try {
        return mDB->get(path, nullptr, false, false);
    } catch (const Exception&) {
        return DataSet::NullDataSet;
    }
}

bool ManagementModule::isSimplifiedMode() {
    const DataSet mode = read("/config/gui/simplifiedPortalConnectMode");
    return present(mode) && mode.boolValue(false);
}

// The last branch takes the portal settings by default, with no path check of its own. For the
// subscribed services, data is not used: isServiceEnabled reads the list from the database again
// for each flag.
void ManagementModule::apply(DB* db, DBTransaction* tx, const std::string& path, DataSet data) {
    if (path == kExtTrustedCAPath) {
        applyExtTrustedCA(db, data);
    } else if (path == DB_STATUS_SUBSCRIBED_SERVICES) {
        mSyncServiceEnabled = isServiceEnabled("Cloud folders");
        mBackupServiceEnabled = isServiceEnabled("Cloud Backup");
    } else if (path == DB_RE_AUTHENTICATION_MODE) {
        mAuthenticationRequired = present(data) && data.getBoolValueIfExist("authenticationRequired", false);
    } else {
        applyServices(db, tx, data);
    }
}

void ManagementModule::applyExtTrustedCA(DB* db, DataSet data) {
    if (!present(data)) return;
    const std::string pem = textOf(data, "certificate");
    if (pem.empty()) return;
    DlogFunc(DLOG_DEBUG, "loadTrustedCA ext CAs\n");
    X509Cert names;
    // Text that cannot be analysed as a certificate ends here, before the status is written or the
    // TLS context touched, so the recorded names belong to text that was accepted.
    if (analizePEMCertificate(pem.c_str(), names) != 0) return;
    DataSet status(DataSet::OBJ, "ExtTrustedCAStatus");
    status.setAttribute("issuerName", DataSet(names.issuer.c_str()));
    status.setAttribute("subjectName", DataSet(names.subject.c_str()));
    if (!db->setWithTransaction("/status/extTrustedCA", status))
        DlogFunc(DLOG_ERROR, "Failed to record the accepted authority\n");
    addTrustedCAs(*mCtx, pem);
}

// Null data means the settings were erased. Otherwise the new settings are compared with
// mServerName, mStoredSettings and mPrevState to decide whether the link must be rebuilt. A change
// that touches none of these, such as a shared secret stored after an attach, leaves the running
// link alone.
void ManagementModule::applyServices(DB* db, DBTransaction* tx, DataSet data) {
    if (!present(data)) {
        if (mEvents) mEvents->notificationOfServerLogoutEvent();
        // In simplified mode erased settings are replaced at once by defaults with the user
        // "parking" and the default portal address, so the device keeps a portal to talk to. The
        // method returns without signedOut, which leaves mStoredSettings holding the former
        // settings for the next comparison.
        if (isSimplifiedMode()) {
            DataSet defaults = db->get("/defaults/ServicesSettings/", nullptr, false, false);
            defaults.setAttribute("user", DataSet("parking"));
            defaults.setAttribute("serverName", DataSet(textOf(read("/config/gui"), "defaultPortalAddress").c_str()));
            if (!db->setWithTransaction(kServicesPath, defaults))
                DlogFunc(DLOG_ERROR, "Failed to park the portal settings\n");
            return;
        }
        // Without stored settings there is nothing to sign out of, so a repeated erase does not
        // reset the status or clear the template a second time.
        if (present(mStoredSettings)) signedOut();
        return;
    }
    // Each change of the settings restarts this clock, and with it the waiting time before
    // IdleHandler may send the not-connected alert.
    mConfiguredSince = rs_uptime();
    if (isSimplifiedMode()) {
        const std::string address = textOf(read("/config/gui"), "defaultPortalAddress");
        if (textOf(data, "serverName") != address) {
            // The local copy is changed along with the database, so that the comparison and the
            // reconnect below already work with the default address.
            data.setAttribute("serverName", DataSet(address.c_str()));
            if (!db->setWithTransaction("/config/services/serverName", DataSet(address.c_str())))
                DlogFunc(DLOG_ERROR, "Failed to set the default portal address\n");
        }
    }
    const std::string serverName = textOf(data, "serverName");
    bool reconnectNow = false;
    // A password dropped because the secret that replaces it arrived asks
    // for no new sign-in.
    const std::string password = clearPassword(data, "password");
    // Example: the stored password is "abc" and the new settings have no password but a shared
    // secret. The texts differ, yet the second condition makes this false and the link stays. With
    // no shared secret either, the removal counts as a change.
    const bool passwordChanged = password != clearPassword(mStoredSettings, "password") &&
                                 !(password.empty() && present(data.getAttributeNoThrow("sharedSecret")));
    if (serverName != mServerName || textOf(data, "user") != textOf(mStoredSettings, "user") || passwordChanged) {
        // An empty mServerName means no server was in use since the start or the last sign-out, so
        // the first settings do not clear a template that may belong to that very server.
        if (serverName != mServerName && !mServerName.empty()) clearTemplate(db);
        DlogFunc(DLOG_DEBUG, "Portal server or user changed reconnecting to portal\n");
        // The audit needs the former settings, so it runs before mStoredSettings is replaced. A
        // failure is logged and does not hold up the reconnection.
        if (tx && !tx->name.empty() && !tx->notifyAll) {
            try {
                AuditLog(tx, mStoredSettings, data, "Management Settings", "", false);
            } catch (const Exception& e) {
                DlogFunc(DLOG_ERROR, "Failed to audit the management settings: %s\n", e.what());
            }
        }
        reconnectNow = true;
    } else if (mPrevState == eServicesDisconnected || mPrevState == eServicesAuthenticationRequired) {
        DlogFunc(DLOG_DEBUG, "State is disconnected - reconnecting to portal\n");
        reconnectNow = true;
    } else if (!present(data.getAttributeNoThrow("sharedSecret"))) {
        DlogFunc(DLOG_DEBUG, "Shared secret is not set - reconnecting to portal\n");
        reconnectNow = true;
    }
    if (reconnectNow) reconnect(serverName, data);
    // The copy is taken last, because the comparisons and the audit above need the previous
    // settings. It is a clone, so it does not follow later changes to data.
    mStoredSettings = data.clone();
}

// The backup module hears of the end before the link is cut, so it can let go of what belongs to
// that connection. The connector is deleted when old goes out of scope, which is why callers pass
// it with std::move.
void ManagementModule::retireConnector(std::unique_ptr<KOLPConnector> old) {
    if (!old) return;
    DlogFunc(DLOG_DEBUG, "Call delete KOLP Connector\n");
    if (mConnectionCallBack) mConnectionCallBack->disconnected(true);
    old->disconnect(nullptr, eKolpTransient);
}

// Builds a connector for serverName in place of the current one. mServerName is set first, because
// the connector is created from it and the log entries of updateState show it.
void ManagementModule::reconnect(const std::string& serverName, DataSet data) {
    mServerName = serverName;
    int permanent = 0;
    int transient = 0;
    data.getOptionalIntVal("permanentErrorReconnectInterval", permanent);
    data.getOptionalIntVal("transientErrorReconnectInterval", transient);
    // The old connector goes once its successor exists, so no later owner
    // can mistake one for the other.
    std::unique_ptr<KOLPConnector> old = std::move(mConnector);
    KOLPConnectorCollaborators link;
    link.db = mDB;
    link.ctx = mCtx.get();
    link.session = mSession;
    link.callback = this;
    link.servedMap = getDefaultResponseMap();
    mConnector = std::make_unique<KOLPConnector>(mServerName, KOLPLinkPolicy::management(permanent, transient), link);
    mConnector->setTunnelPort(mTunnelPort);
    retireConnector(std::move(old));
    // While the network is down the connector is left idle; networkStatusChange connects it later.
    // mNetworkUp starts as false, so a connector built before the first network report waits as
    // well.
    if (mNetworkUp) mConnector->connect();
}

// Brings the module back to the state before any settings arrived. The empty server name makes the
// next settings count as a new server, and a zero mConfiguredSince switches off the not-connected
// alert.
void ManagementModule::signedOut() {
    mStoredSettings = DataSet::NullDataSet;
    retireConnector(std::move(mConnector));
    mServerName.clear();
    if (!mDB->setWithTransaction("/status/services/", mDB->get("/defaults/ServicesStatus", nullptr, false, false)))
        DlogFunc(DLOG_ERROR, "Failed to reset the portal status\n");
    clearTemplate(mDB);
    mConfiguredSince = 0;
}

// Before the template is erased, its values are copied into the local backup settings, so the
// device goes on with the schedule, throttling and application choices it had. A topic marked
// overrideTemplate keeps its own values, and one the template lacks is left as it is.
void ManagementModule::clearTemplate(DB* db) {
    DataSet local = db->get(mLocalBackupPath, nullptr, false, false);
    const DataSet templ = db->get("/config/template", nullptr, false, false);
    const DataSet backup = present(templ) ? templ.getAttributeNoThrow("backup") : DataSet::NullDataSet;
    if (present(local) && present(backup)) {
        bool copied = false;
        for (const char* topic : {"scheduleTopic", "throttlingTopic", "applicationsTopic"}) {
            const DataSet mine = local.getAttributeNoThrow(topic);
            if (present(mine) && mine.getBoolValueIfExist("overrideTemplate", false)) continue;
            const DataSet theirs = backup.getAttributeNoThrow(topic);
            if (!present(theirs)) continue;
            local.setAttribute(topic, theirs);
            copied = true;
        }
        // The local settings are written in one go after the loop, and not at all when no topic
        // was taken over, which spares their listeners a needless change.
        if (copied && !db->setWithTransaction(mLocalBackupPath, local))
            DlogFunc(DLOG_ERROR, "Failed to fill %s from the template\n", mLocalBackupPath.c_str());
    }
    if (!db->setWithTransaction("/config/template", DataSet::NullDataSet))
        DlogFunc(DLOG_ERROR, "Failed to clear the template\n");
}

// Maps the link's state to a service state. An established link is not yet eServicesConnected: it
// maps to attaching or logging in, and the connected state reaches the second overload by another
// call, once the portal has accepted the device.
void ManagementModule::updateState(sockaddr_storage address, eKolpConnectStatus state, const char* error,
                                   int failedRetries, long nextRetry, std::vector<DNSServiceInfo>& servers) {
    E_ServicesConnectionState mapped = eServicesDisconnected;
    switch (state) {
        case eKolpResolvingSrv:
        case eKolpResolvingAddress: mapped = eServicesResolving; break;
        case eKolpConnecting:
            // The address is remembered at this state alone. The call at the end passes
            // mCurrentAddress, so later states such as a failed attempt are still reported with
            // the address that was tried.
            mCurrentAddress = address;
            mapped = eServicesConnecting;
            break;
        case eKolpConnected: {
            // An inactive device in simplified mode attaches even if it holds a shared secret.
            // Otherwise a secret leads to the login, a password without a secret to the attach,
            // and neither of them to the login.
            const bool inactive = isSimplifiedMode() && textOf(read(kServicesPath), "activationStatus") == "inactive";
            const DataSet settings = read(kServicesPath);
            if (present(settings) && present(settings.getAttributeNoThrow("sharedSecret")))
                mapped = inactive ? eServicesAttaching : eServicesLoggingIn;
            else
                mapped = present(settings) && (present(settings.getAttributeNoThrow("password")) || inactive)
                             ? eServicesAttaching
                             : eServicesLoggingIn;
            if (mEvents) {
                mEvents->notificationOfServerLoginEvent();
                mEvents->notificationOfServerNetworkOkEvent();
            }
            break;
        }
        case eKolpWaitingRetry:
            if (mEvents) mEvents->notificationOfServerNetworkLostEvent();
            mapped = mAuthenticationRequired ? eServicesAuthenticationRequired : eServicesDisconnected;
            break;
        default: mapped = mAuthenticationRequired ? eServicesAuthenticationRequired : eServicesDisconnected; break;
    }
    // A new connection attempt answers the demand for a new sign-in, so the flag and its stored
    // copy are cleared. Idle and waiting for a retry are not attempts and keep it, which lets the
    // status go on showing that authentication is required.
    if (state != eKolpIdle && state != eKolpWaitingRetry && mAuthenticationRequired) {
        mAuthenticationRequired = false;
        DataSet mode(DataSet::OBJ, "ReAuthenticationRequiredMode");
        mode.setAttribute("serverName", DataSet(""));
        mode.setAttribute("authenticationRequired", DataSet(false));
        if (!mDB->setWithTransaction(DB_RE_AUTHENTICATION_MODE, mode))
            DlogFunc(DLOG_ERROR, "Failed to clear the re-authentication demand\n");
    }
    updateState(mCurrentAddress, mapped, error, failedRetries, nextRetry, servers);
}

// Reads the status object, changes what the state concerns and writes it back whole. Attributes
// not set for a state keep their former values: the server list, for example, is filled while
// connecting and is still there once connected.
void ManagementModule::updateState(sockaddr_storage address, E_ServicesConnectionState state, const char* error,
                                   int failedRetries, long nextRetry, std::vector<DNSServiceInfo>& servers) {
    DataSet status = mDB->get(kStatusPath, nullptr, false, false);
    const std::string ip = ipText(address);
    status.setAttribute("connectionState", DataSet(enumString("ServicesConnectionState", state).c_str()));
    if (state == eServicesConnected) {
        status.setAttribute("establishedTime", DataSet(tDateTime(rs_calendar_time()).strVal().c_str()));
        // A connection through a proxy is recognised by the placeholder address
        // DUMMY_IP_FOR_PROXY_SETUP, since the portal's own address is not known then.
        status.setAttribute("viaProxy", DataSet(ip == DUMMY_IP_FOR_PROXY_SETUP));
        status.setAttribute("connectedAddress", DataSet(ip.c_str()));
        mPrevState = eServicesConnected;
        LogConnectedToPortal(mServerName, IPAddress(address), "");
        if (mConnectionCallBack && mConnector) {
            // The callback receives a pointer to this local copy, which is valid during the call
            // alone.
            DNSServiceInfo server = mConnector->getCurrentServer();
            mConnectionCallBack->connected(mCtx.get(), mSession, mServerName, &server,
                                           mConnector->getSyncDispatcher());
        }
    } else {
        status.setAttribute("failedConnectionRetries", DataSet(failedRetries));
        status.setAttribute("failedConnectionError", error ? DataSet(error) : DataSet::NullDataSet);
        status.setAttribute("nextConnectionRetry",
                            nextRetry ? DataSet(uptimeAsDate(nextRetry).c_str()) : DataSet::NullDataSet);
        if (error && *error && !isSimplifiedMode()) {
            // The log takes the remaining seconds, not a point in time: a retry at uptime 1030
            // seen at 1000 gives 30, and one already due gives 0.
            const long wait = nextRetry ? nextRetry - static_cast<long>(rs_uptime()) : 0;
            LogConnectionToPortalFailed(mServerName, IPAddress(address), error, failedRetries, wait > 0 ? wait : 0,
                                        "");
        }
        status.setAttribute("establishedTime", DataSet::NullDataSet);
        status.setAttribute("connectedAddress", DataSet::NullDataSet);
        if (state == eServicesConnecting) {
            DataSet list(DataSet::LIST);
            for (const DNSServiceInfo& server : servers) {
                DataSet record(DataSet::OBJ, "ServerSRVRecord");
                record.setAttribute("name", DataSet(server.target.c_str()));
                record.setAttribute("ip", DataSet(ipText(server.address).c_str()));
                record.setAttribute("priority", DataSet(server.priority));
                record.setAttribute("weight", DataSet(server.weight));
                list.add(record);
            }
            status.setAttribute("serverList", list);
        }
        // A failed attempt also ends in one of these states, so the check of mPrevState limits the
        // disconnection entry and the callback to a link that had been connected. This has to come
        // before mPrevState is overwritten below.
        if ((state == eServicesDisconnected || state == eServicesAuthenticationRequired) &&
            mPrevState == eServicesConnected) {
            mLastDisconnection = rs_calendar_time();
            LogDisconnectedFromPortal(mServerName, IPAddress(address), "");
            if (mConnectionCallBack) mConnectionCallBack->disconnected(false);
        }
        mPrevState = state;
    }
    if (!mDB->setWithTransaction(kStatusPath, status)) DlogFunc(DLOG_ERROR, "Failed to write the portal status\n");
    // The request is sent after the status is written and mPrevState is set, so an answer finds
    // the sign-in state already in place.
    if (state == eServicesAttaching || state == eServicesLoggingIn) reportSignInStep(state);
}

// Attaches with the user's password or logs in with the shared secret; a missing value is sent as
// an empty one. Each auth object lives on the stack and is gone after the send, as the manager
// does not take it over. If sending fails, this is logged and the state stays as it was.
void ManagementModule::reportSignInStep(E_ServicesConnectionState state) {
    if (!mConnector) return;
    const DataSet settings = read(kServicesPath);
    try {
        if (state == eServicesAttaching) {
            ManagementAuthenticationPassword auth(clearPassword(settings, "password"));
            mManager->sendAttachDevice(mConnector.get(), textOf(settings, "user"), &auth, mAttachCback.get());
            return;
        }
        // In simplified mode a device that is not yet active stays on the open link without
        // logging in; the state remains logging in and no request goes out.
        if (isSimplifiedMode() && textOf(settings, "activationStatus") != "active") return;
        ManagementAuthenticationSharedSecret auth(clearPassword(settings, "sharedSecret"));
        mManager->sendPermLoginRequest(mConnector.get(), &auth, mLoginCback.get());
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "Failed to send the sign-in request: %s\n", e.what());
    }
}

void ManagementModule::rcvResponse(const AAPIRequest* request, const AAPIResponse& response, const std::string&) {
    try {
        DlogFunc(DLOG_DEBUG, "Response for %s:\n", request ? request->toString().c_str() : "");
        DlogFunc(DLOG_DEBUG, "RC=%d\n", static_cast<int>(response.mStatus));
    } catch (const std::exception& e) {
        // Both the request and the text made from it are used for logging alone, so a failure
        // there is caught and does not travel back to the code that delivered the answer.
        DlogFunc(DLOG_ERROR, "ManagementModule - rcvResponse exception %s\n", e.what());
    }
}

void ManagementModule::abortResponse(const AAPIRequest* request) {
    DlogFunc(DLOG_DEBUG, "Request ABORTED %s\n", request ? request->toString().c_str() : "");
}

// The state is stored even without a connector, because reconnect looks at it to decide whether to
// connect a new one at once. A report that the network is up does nothing to a link that is
// already connected.
void ManagementModule::networkStatusChange(const NetStatus& status) {
    mNetworkUp = status.up;
    if (!mConnector) return;
    if (status.up && mConnector->getState() != eKolpConnected) {
        DlogFunc(DLOG_DEBUG, "Network is up. Try to connect to portal\n");
        mConnector->connect();
    } else if (!status.up) {
        DlogFunc(DLOG_DEBUG, "Network is down. Disconnect from portal\n");
        mConnector->disconnect(nullptr, eKolpTransient);
    }
}

bool ManagementModule::isServiceEnabled(const char* name) {
    const DataSet list = read(DB_STATUS_SUBSCRIBED_SERVICES);
    if (!present(list)) return false;
    // The list holds states as text, so value 0 of the enumeration is turned into its name once
    // and compared with that.
    const std::string active = enumString("ServiceState", 0);
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) {
        const DataSet item = *it;
        if (textOf(item, "serviceName") == name && textOf(item, "serviceState") == active) return true;
    }
    return false;
}

// The check avoids writing null over settings that are already gone. The sign-out itself follows
// from the erase, when apply receives null data.
void ManagementModule::disconnectPermanently() {
    if (present(read(kServicesPath)) && !mDB->setWithTransaction(kServicesPath, DataSet::NullDataSet))
        DlogFunc(DLOG_ERROR, "Failed to erase the portal settings\n");
}

void ManagementModule::requestPermanentDisconnection() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mDisconnectPermanently = true;
}

void ManagementModule::requestDisconnectAfterTransferDisconnection() {
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mDisconnectAfterTransfer = true;
}

// The flag is set at once so that the next state report shows the demand; the stored copy names
// the server, which has to be read now because the requested disconnection erases the settings.
// The disconnection is left to the idle tick.
void ManagementModule::callBackAuthenticationRequired() {
    DlogFunc(DLOG_DEBUG, "CallBack Authentication Required\n");
    mAuthenticationRequired = true;
    const DataSet settings = read(kServicesPath);
    if (present(settings)) {
        DataSet mode(DataSet::OBJ, "ReAuthenticationRequiredMode");
        mode.setAttribute("serverName", DataSet(textOf(settings, "serverName").c_str()));
        mode.setAttribute("authenticationRequired", DataSet(true));
        if (!mDB->setWithTransaction(DB_RE_AUTHENTICATION_MODE, mode))
            DlogFunc(DLOG_ERROR, "Failed to record the re-authentication demand\n");
    }
    requestPermanentDisconnection();
}

void ManagementModule::IdleHandler() {
    if (!present(read(kServicesPath))) return;
    bool afterTransfer = false;
    bool permanently = false;
    {
        // The flags are copied under the lock and acted on outside it, so a thread that makes a
        // request does not wait for a disconnection to finish.
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        afterTransfer = mDisconnectAfterTransfer;
        permanently = mDisconnectPermanently;
    }
    if (afterTransfer) {
        try {
            if (mConnector) mConnector->disconnect("Disconnect after backup/sync disconnection", eKolpTransient);
        } catch (const std::exception& e) {
            DlogFunc(DLOG_WARNING, "ManagementModule: disconnect after transfer failed: %s\n", e.what());
        }
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mDisconnectAfterTransfer = false;
    }
    // This comes after the transfer request, so when both are pending the link is first dropped
    // and then the settings are erased.
    if (permanently) {
        disconnectPermanently();
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mDisconnectPermanently = false;
    }
    const DataSet alerts = read("/config/logging/alert/specificAlerts");
    int failHours = 6;
    bool alertOn = false;
    if (present(alerts)) {
        alerts.getOptionalIntVal("CloudConnectFailHours", failHours);
        alertOn = alerts.getBoolValueIfExist("CloudConnectFailAlert", false);
    }
    // mConfiguredSince is 0 while the device is signed out, and then no alert is due.
    if (!alertOn || mConfiguredSince == 0) return;
    const time_t now = rs_calendar_time();
    // Both times are cut to whole hours. With the default of 6, the settings must be 21600 seconds
    // old, while the link must have been down for more than 6 full hours, that is 25200 seconds.
    // If no disconnection was seen since the start, mLastDisconnection is 0 and the second
    // condition holds at once, leaving the age of the settings to decide.
    const long configuredHours = static_cast<long>(rs_uptime() - mConfiguredSince) / 3600;
    const long downHours = static_cast<long>(now - mLastDisconnection) / 3600;
    // At least 86400 seconds, one day, lie between two alerts; a zero mLastAlert lets the first
    // one through.
    if (configuredHours >= failHours && mPrevState != eServicesConnected && downHours > failHours &&
        now - mLastAlert >= 86400) {
        DlogFunc(DLOG_DEBUG, "Send 'not connected to portal' alert\n");
        LogCloudConnectFailed(mServerName, tDateTime(mLastDisconnection ? mLastDisconnection : now), "");
        mLastAlert = now;
    }
}

// Writers take the lock exclusively and readers share it. The getter returns a copy made under the
// lock, so the caller's text does not change when the name does.
void ManagementModule::setUserDisplayName(const std::string& name) {
    std::unique_lock<std::shared_mutex> guard(mDisplayNameLock);
    mUserDisplayName = name;
}

std::string ManagementModule::getUserDisplayName() {
    std::shared_lock<std::shared_mutex> guard(mDisplayNameLock);
    return mUserDisplayName;
}

DataSet ManagementModule::execute(const std::string&, const std::string& method, const std::string&,
                                  DataSet* params, NASSession*) {
    // This reuses the present connector with the settings it was built from, unlike the private
    // reconnect method, which replaces it. Without a connector the command does nothing and still
    // succeeds.
    if (method == "reconnect") {
        if (mConnector) {
            mConnector->disconnect(nullptr, eKolpTransient);
            mConnector->connect();
        }
        return DataSet::NullDataSet;
    }
    if (method == "activateDevice") return activateDevice(params);
    // The call returns as soon as the request is handed over; the portal's answer goes to the log
    // and not to the caller.
    if (method == "get" || method == "exec") {
        aapiCommand(method == "get" ? AAPI_GET : AAPI_POST, params);
        return DataSet::NullDataSet;
    }
    if (isFolderCommand(method)) return executeFolderCommand(method, params);
    throw Exception("Internal Error - ManagementModule got unexpected command " + method);
}

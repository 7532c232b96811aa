/*
 * Brings up one TLS link to the portal, keeps it alive and brings it back after a failure.
 * Resolving yields candidate servers; one is chosen, reached directly or through a proxy, and
 * after the handshake connected() stacks the message and tunnel layers on the socket. The steps
 * are chained by callbacks, and failures go through disconnect(), which picks the next state.
 * IdleHandler() drives retries and keep-alives. Teardown may have to wait for the message layer's
 * own end report, so a connect() in between is only remembered.
 */
#include "libcloudBackup/portal/KOLPConnector.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/Paths.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/SocketHelpers.h"
#include "common/SocketOptions.h"
#include "common/Uptime.h"
#include "db/DBInterface.h"
#include "db/DataSet.h"
#include "fileSync/SyncDispatcher.h"
#include "libaapi/AAPIConnHandler.h"
#include "libagent/NonBlockingConnector.h"
#include "libagent/NonBlockingSSLConnector.h"
#include "libagent/Proxy.h"
#include "libagent/ProxyFactory.h"
#include "libagent/ServiceDispatcher.h"
#include "libcloudBackup/portal/KOLPHttpHandler.h"
#include "libcloudBackup/portal/MgmtPDURcvr.h"
#include "libcloudBackup/portal/MgmtPDUXmitter.h"
#include "libmodules/LogFuncs_common.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>


namespace {

const char* const kServicePrefix = "._zovra._tcp.";
const char* const kKeepAliveStartPath = "/config/network/keepAliveStartInterval";
const char* const kTrustCertPath = "/config/untrustedCertificate/trustCert";

unsigned short defaultPort() {
    return static_cast<unsigned short>(std::atoi(Paths::get(PathId::KolpDefaultPort).c_str()));
}

// Family 0 means the address was never filled in, as in the cleared mCurrentServer before a server
// is chosen.
std::string addressText(const sockaddr_storage& address) {
    return address.ss_family == 0 ? std::string("0.0.0.0") : IPAddress(address).str();
}

// A row gives one OpenSSL verify code its reason text and its failure type. connectionFailed()
// turns the type into a state, and the types used in this table all stop the timed retries.
struct VerifyText {
    int code;
    const char* text;
    eKolpPermanentType type;
};

// By OpenSSL's names: its numbers moved between versions (invalid CA is 79 now).
const VerifyText kVerifyTexts[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, "unable to get issuer certificate", eKolpPermanentOther},
    {X509_V_ERR_UNABLE_TO_GET_CRL, "unable to get certificate CRL", eKolpPermanentOther},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, "unable to decrypt certificate's signature", eKolpPermanentOther},
    {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, "unable to decrypt CRL 's signature", eKolpPermanentOther},
    {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, "unable to decode issuer public key", eKolpPermanentOther},
    {X509_V_ERR_CERT_SIGNATURE_FAILURE, "certificate signature failure", eKolpPermanentOther},
    {X509_V_ERR_CRL_SIGNATURE_FAILURE, "CRL signature failure", eKolpPermanentOther},
    {X509_V_ERR_CERT_NOT_YET_VALID, "certificate is not yet valid", eKolpPermanentOther},
    {X509_V_ERR_CERT_HAS_EXPIRED, "certificate has expired", eKolpCertExpired},
    {X509_V_ERR_CRL_NOT_YET_VALID, "CRL is not yet valid", eKolpPermanentOther},
    {X509_V_ERR_CRL_HAS_EXPIRED, "CRL has expired", eKolpPermanentOther},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, "format error in certificate's notBefore field", eKolpPermanentOther},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, "format error in certificate's notAfter field", eKolpPermanentOther},
    {X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, "format error in CRL 's lastUpdate field", eKolpPermanentOther},
    {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, "format error in CRL 's nextUpdate field", eKolpPermanentOther},
    {X509_V_ERR_OUT_OF_MEM, "out of memory", eKolpPermanentOther},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "self signed certificate", eKolpSelfSigned},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "self signed certificate in certificate chain", eKolpUntrustedCA},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "unable to get local issuer certificate", eKolpPermanentOther},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "unable to verify the first certificate", eKolpPermanentOther},
    {X509_V_ERR_CERT_CHAIN_TOO_LONG, "certificate chain too long", eKolpPermanentOther},
    {X509_V_ERR_CERT_REVOKED, "certificate revoked", eKolpPermanentOther},
    {X509_V_ERR_INVALID_CA, "invalid CA certificate", eKolpUntrustedCA},
    {X509_V_ERR_PATH_LENGTH_EXCEEDED, "path length constraint exceeded", eKolpPermanentOther},
    {X509_V_ERR_INVALID_PURPOSE, "unsupported certificate purpose", eKolpPermanentOther},
    {X509_V_ERR_CERT_UNTRUSTED, "certificate not trusted", eKolpPermanentOther},
    {X509_V_ERR_CERT_REJECTED, "certificate rejected", eKolpPermanentOther},
    {X509_V_ERR_SUBJECT_ISSUER_MISMATCH, "subject issuer mismatch", eKolpPermanentOther},
    {X509_V_ERR_AKID_SKID_MISMATCH, "authority and subject key identifier mismatch", eKolpUntrustedCA},
    {X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, "authority and issuer serial number mismatch", eKolpUntrustedCA},
    {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, "key usage does not include certificate signing", eKolpPermanentOther},
};

}  // namespace

// Passes the result of the TCP connect on to the connector. The handle is cleared first because
// the watch is spent once it has reported; otherwise a disconnect() during the handling would
// cancel a finished watch.
class KOLPConnector::ConnectNotifier : public NBConnectNotifier {
public:
    explicit ConnectNotifier(KOLPConnector& owner) : mOwner(owner) {}
    void notify(int, NBConnectRC rc, int, std::string) override {
        mOwner.mConnectNotifyHandle = nullptr;
        mOwner.handleSocketConnectResult(rc);
    }

private:
    KOLPConnector& mOwner;
};

// Does the same for the TLS handshake, and also hands on the verify result and text from which
// verifyFailure() finds the reason.
class KOLPConnector::SSLConnectNotifier : public NBConnectNotifier {
public:
    explicit SSLConnectNotifier(KOLPConnector& owner) : mOwner(owner) {}
    void notify(int, NBConnectRC rc, int verifyResult, std::string text) override {
        mOwner.mSSLConnectNotifyHandle = nullptr;
        mOwner.handleSSLConnectResult(rc, verifyResult, text);
    }

private:
    KOLPConnector& mOwner;
};

// The server name serves as both address and certificate name until setConfiguration() separates
// them. Either reconnect interval being nonzero enables timed retries. The idle handler is
// registered at once, but in the idle state it does nothing, so the first attempt waits for
// connect().
KOLPConnector::KOLPConnector(std::string server, const KOLPLinkPolicy& policy, const KOLPConnectorCollaborators& with)
    : mCallback(with.callback),
      mDB(with.db),
      mCtx(with.ctx),
      mSession(with.session),
      mServedMap(with.servedMap),
      mServerName(server),
      mCertificateName(server),
      mPort(defaultPort()),
      mState(eKolpIdle),
      mPeerKey(nullptr),
      mDispatcher(new SyncDispatcher(with.throttle)),
      mDispatcherCallback(with.dispatcherCallback),
      mConnectNotifier(std::make_unique<ConnectNotifier>(*this)),
      mSSLConnectNotifier(std::make_unique<SSLConnectNotifier>(*this)),
      mConnectNotifyHandle(nullptr),
      mSSLConnectNotifyHandle(nullptr),
      mRetryEnabled(policy.permanentErrorReconnectInterval != 0 || policy.transientErrorReconnectInterval != 0),
      mNextRetry(0),
      mFailureCount(0),
      mTransientErrorReconnectInterval(policy.transientErrorReconnectInterval),
      mKeepAliveInterval(policy.keepAliveInterval),
      mLastKeepAlive(0),
      mKeepAliveHeardMark(0),
      mKeepAliveAwaitedSince(0),
      mDisconnecting(false),
      mConnectPending(false),
      mIdleTimeout(policy.idleTimeout),
      mReportTermination(policy.reportTermination),
      mVerifyCertificate(policy.verifyCertificate),
      mReachedByName(false),
      mTunnelPort(80),
      mTraffic(policy.traffic),
      mDeferredTermination(*this) {
    setInterval(1);
    ServiceDispatcher::instance()->registerIdleHandler(this);
}

KOLPConnector::~KOLPConnector() {
    DlogFunc(DLOG_DEBUG, "Delete KOLPConnector\n");
    // Idle calls and the deferred termination are cancelled first, so neither can reach an object
    // that is being taken apart.
    ServiceDispatcher::instance()->unregisterIdleHandler(this);
    ServiceDispatcher::instance()->cancelDeferred(&mDeferredTermination);
    // Without a callback, the state change made by disconnect() below is reported to nobody.
    mCallback = nullptr;
    disconnect(nullptr, eKolpTransient);
    // disconnect() may return early to wait for the message layer's end report, which will not be
    // awaited here, so the layers are taken down directly. The dispatcher goes last because
    // cleanup() still uses it.
    cleanup();
    mProxy.reset();
    mRetiredProxy.reset();
    mDispatcher->destroy();
}

// Any present link or attempt is dropped first. If its teardown has to wait for terminated(), the
// flag makes terminated() start the new attempt; otherwise resolving starts right away.
void KOLPConnector::connect() {
    disconnect(nullptr, eKolpTransient);
    if (mDisconnecting)
        mConnectPending = true;
    else
        resolvingServersSrvReq();
}

// Changes only what the next attempt uses; a running link stays as it is. The certificate name is
// held apart because mServerName usually becomes a plain address here, and the certificate is
// checked against the name.
void KOLPConnector::setConfiguration(std::string certificateName, SSLCtx* ctx, NASSession* session,
                                     DNSServiceInfo* server, int keepAliveInterval) {
    mCertificateName = certificateName;
    mCtx = ctx;
    mSession = session;
    mPort = server->port;
    mKeepAliveInterval = keepAliveInterval;
    const std::string address = addressText(server->address);
    // The placeholder address means the server was reached by name through a proxy, so the name
    // has to be kept for the next attempt too.
    mServerName = address == DUMMY_IP_FOR_PROXY_SETUP ? server->target : address;
}

AAPIRequest* KOLPConnector::sendKolpRequest(eAAPIMethod method, const std::string& url, const std::string& body,
                                            AAPIBufferedResponseChannel* channel) {
    // No message layer means no link; callers such as IManagementOperation::post() take the null
    // as a failed send.
    if (!mAAPISConnHandler) return nullptr;
    return mAAPISConnHandler->startRequest(method, url, body, channel);
}

int KOLPConnector::getLocalAddr(std::string& out) {
    if (mState != eKolpConnected || !mSocket) return -1;
    char buffer[65] = {0};
    // Passing 64 of the 65 zeroed bytes keeps a terminating zero at the end.
    if (getLocalAddress(mSocket->getSocket(), buffer, 64) != 0) return -1;
    out = buffer;
    return 0;
}

// The failure count and the untried servers survive a mere TLS connect and are dropped only here.
// A server that accepts the connection but fails later therefore still counts as a failure, and
// the next candidate gets its turn.
void KOLPConnector::fullyConnected() {
    mCandidates.clear();
    mFailureCount = 0;
}

// Asks the factory for a proxy for the current server name; a null one means a direct connection.
// The previous proxy stays alive until the next rebuild. On false, disconnect() has already
// recorded the failure, so the caller must simply stop.
bool KOLPConnector::rebuildProxy() {
    mRetiredProxy = std::move(mProxy);
    try {
        mProxy = ProxyFactory::newProxy(mDB, mServerName, mPort);
    } catch (const Exception& e) {
        disconnect(e.what(), eKolpTransient);
        return false;
    }
    return true;
}

// Starts a fresh round in one of three ways. A literal address needs no lookup, and a name behind
// a proxy is left for the proxy, so both feed one made-up record to do_answer(); any other name is
// looked up as a service record.
void KOLPConnector::resolvingServersSrvReq() {
    if (!rebuildProxy()) return;
    mReachedByName = false;
    mServers.clear();
    mCandidates.clear();
    mCurrentServer.address = sockaddr_storage{};
    DlogFunc(DLOG_INFO, "Resolving Portalia servers (srv req)\n");
    // Must come before the records below, because do_answer() ignores service records in any other
    // state.
    setState(eKolpResolvingSrv, nullptr);
    IPAddress literal(mServerName.c_str(), 0);
    if (literal.isValid()) {
        DNSServiceInfo record;
        record.name = mServerName;
        record.target = mServerName;
        record.port = mPort;
        record.address = *literal.SockAddr();
        do_answer(mServerName, 1, &record);
    } else if (mProxy) {
        // Makes handleSocketConnectResult() give the proxy the server's name instead of the
        // placeholder address stored in the record.
        mReachedByName = true;
        DNSServiceInfo record;
        record.name = mServerName;
        record.target = mServerName;
        record.port = defaultPort();
        record.address = *IPAddress(DUMMY_IP_FOR_PROXY_SETUP, 0).SockAddr();
        do_answer(mServerName, 1, &record);
    } else {
        resolve(kServicePrefix + mServerName, DNS_SRV_REQ);
    }
}

// The fallback when no service record exists. The state change also makes a late service answer
// harmless, as do_answer() then drops it.
void KOLPConnector::resolvingServersAddressReq() {
    mServers.clear();
    mCandidates.clear();
    DlogFunc(DLOG_INFO, "Resolving Portalia servers (Address record req)\n");
    setState(eKolpResolvingAddress, nullptr);
    resolve(mServerName, DNS_A_REQ);
}

void KOLPConnector::do_answer(const std::string&, int count, DNSServiceInfo* services) {
    // A late answer to an abandoned lookup must not disturb the attempt that replaced it.
    if (mState != eKolpResolvingSrv) return;
    if (count <= 0) {
        DlogFunc(DLOG_INFO, "Failed to get srv record. Send address dns record req\n");
        resolvingServersAddressReq();
        return;
    }
    for (int i = 0; i < count; ++i)
        addRecord(services[i].target, services[i].port, services[i].priority, services[i].weight, services[i].address);
    sortAndConnect();
}

void KOLPConnector::do_answer(const std::string&, int count, sockaddr_storage* addresses) {
    if (count <= 0) {
        const std::string reason = "Failed resolving server name " + mServerName;
        disconnect(reason.c_str(), eKolpTransient);
        return;
    }
    if (mState != eKolpResolvingAddress) return;
    DlogFunc(DLOG_WARNING, "Received address dns record reply (not SRV record)\n");
    // Address records carry no port, priority or weight. They get the default port and zeros, so
    // all of them fall into one group and chooseServer() draws among them evenly.
    for (int i = 0; i < count; ++i) addRecord(mServerName, defaultPort(), 0, 0, addresses[i]);
    sortAndConnect();
}

void KOLPConnector::addRecord(const std::string& name, unsigned short port, int priority, int weight,
                              const sockaddr_storage& address) {
    DNSServiceInfo record;
    record.name = name;
    record.target = name;
    record.port = port;
    record.priority = priority;
    record.weight = weight;
    record.address = address;
    // The owners see the server's whole address in their reports.
    rs_set_port(htons(port), reinterpret_cast<sockaddr*>(&record.address));
    if (gDLevel & DBG_KOLP)
        DlogFunc(DLOG_DEBUG, "%s: host=%s port=%d, prio=%d weight=%d ip=%s\n", "KOLPConnector", name.c_str(), port,
                 priority, weight, addressText(address).c_str());
    // Both lists get the record, but they age differently: mServers keeps the whole round for
    // reports and for retryDelay(), while mCandidates shrinks with each server tried.
    mServers.push_back(record);
    mCandidates.push_back(record);
}

void KOLPConnector::sortAndConnect() {
    // The lowest priority number comes first. chooseServer() relies on this order, because it
    // finds the best group by counting equal priorities from the front.
    std::stable_sort(mCandidates.begin(), mCandidates.end(),
                     [](const DNSServiceInfo& a, const DNSServiceInfo& b) { return a.priority < b.priority; });
    chooseServer();
    proceedToServer();
}

// With a proxy, its own name has to be resolved first; the attempt then continues in
// ProxyDnsResolveDone(), which calls connecting().
void KOLPConnector::proceedToServer() {
    if (mProxy)
        mProxy->resolveDnsName(this);
    else
        connecting();
}

// Takes one server out of the sorted list, which must not be empty. A sole candidate or a single
// best priority wins outright; within a group of equal priority, the weights decide by lot. The
// path number appears only in the trace.
void KOLPConnector::chooseServer() {
    size_t chosen = 0;
    int path = 1;
    if (mCandidates.size() > 1) {
        size_t group = 1;
        while (group < mCandidates.size() && mCandidates[group].priority == mCandidates[0].priority) ++group;
        if (group == 1) {
            path = 2;
        } else {
            path = 3;
            long tickets = 0;
            for (size_t i = 0; i < group; ++i) tickets += std::max(0, mCandidates[i].weight);
            const double draw = static_cast<double>(rand()) / 2147483648.0;
            // Without any weight in the group each member has the same chance: a draw of 0.5 among
            // three gives 1.5, cut to index 1.
            if (tickets == 0) {
                chosen = static_cast<size_t>(draw * static_cast<double>(group));
            } else {
                // Each server holds as many tickets as its weight, a negative weight counting as
                // 0. With weights 10 and 30 there are 40 tickets; a draw of 0.5 gives ticket 20,
                // which passes the first server's 10 and lands on the second. The bound on chosen
                // keeps the walk inside the group.
                long ticket = static_cast<long>(draw * static_cast<double>(tickets));
                while (chosen + 1 < group && ticket >= std::max(0, mCandidates[chosen].weight)) {
                    ticket -= std::max(0, mCandidates[chosen].weight);
                    ++chosen;
                }
            }
        }
    }
    mCurrentServer = mCandidates[chosen];
    // Removed whether or not the attempt succeeds, so each server is tried at most once a round.
    // The rest stays sorted.
    mCandidates.erase(mCandidates.begin() + static_cast<long>(chosen));
    DlogFunc(DLOG_DEBUG, "(%d)Choose server host=%s ip=%s port=%d\n", path, mCurrentServer.target.c_str(),
             addressText(mCurrentServer.address).c_str(), mCurrentServer.port);
}

void KOLPConnector::connecting() {
    if (mServers.empty()) {
        DlogFunc(DLOG_ERROR, "Can't connect to the Portalia - servers IPs not resolved yet\n");
        return;
    }
    setState(eKolpConnecting, nullptr);
    try {
        // A new attempt always gets a new socket, still without a descriptor. It connects to the
        // proxy if there is one, and the proxy is asked for the real server only in
        // handleSocketConnectResult().
        mSocket = std::make_unique<SSLSocket>(mCtx, -1);
        int rc;
        if (mProxy) {
            sockaddr_storage proxyAddress = mProxy->getSocketAddress();
            rc = mSocket->Connect(&proxyAddress, static_cast<short>(mProxy->getPort()));
        } else {
            rc = mSocket->Connect(&mCurrentServer.address, static_cast<short>(mCurrentServer.port));
        }
        // A result of 0 means the connection already stands. Otherwise the watch below reports
        // success, refusal or timeout later through mConnectNotifier.
        if (rc == 0) {
            handleSocketConnectResult(NB_CONNECT_OK);
            return;
        }
        ZV_ASSERT(mConnectNotifyHandle == nullptr);
        mConnectNotifyHandle =
            NonBlockingConnector::notifyOnConnect(mSocket->getSocket(), mConnectNotifier.get(), kTCPTimeoutSeconds);
    } catch (const std::exception& e) {
        disconnect(e.what(), eKolpTransient);
    }
}

// Carries on after the TCP connect, called either directly from connecting() or by the watch.
// Timeout and refusal are transient, so the next candidate or a later round follows; without a
// proxy the handshake starts at once.
void KOLPConnector::handleSocketConnectResult(int rc) {
    mConnectNotifyHandle = nullptr;
    if (rc == NB_CONNECT_TIMEOUT) {
        disconnect("Connection has timed out", eKolpTransient);
        return;
    }
    if (rc == NB_CONNECT_FAILED) {
        disconnect("Connection refused", eKolpTransient);
        return;
    }
    if (rc != NB_CONNECT_OK) return;
    try {
        if (!mProxy) {
            startHandshake();
            return;
        }
        bool opened;
        // The proxy gets the name when it has to resolve the server itself, and the address when
        // mServerName was a literal one.
        if (mReachedByName)
            opened = mProxy->connect(mSocket.get(), mServerName, mCurrentServer.port);
        else
            opened = mProxy->connect(mSocket.get(), &mCurrentServer.address, mCurrentServer.port);
        handleProxyConnectResult(opened);
    } catch (const std::exception& e) {
        disconnect(e.what(), eKolpTransient);
    }
}

void KOLPConnector::handleProxyConnectResult(bool opened) {
    if (!opened) {
        disconnect("Connection to proxy server failed", eKolpTransient);
        return;
    }
    startHandshake();
}

// Picks up the attempt that proceedToServer() handed to the proxy's name lookup.
void KOLPConnector::ProxyDnsResolveDone(bool resolved) {
    if (!resolved) {
        disconnect("Cannot resolve proxy address", eKolpTransient);
        return;
    }
    connecting();
}

void KOLPConnector::startHandshake() {
    // The name is checked inside the handshake, so a mismatch is told apart.
    mSocket->setHostName(mCertificateName);
    mSSLConnectNotifyHandle =
        NonBlockingSSLConnector::notifyOnConnect(mSocket.get(), mSSLConnectNotifier.get(), kHandshakeTimeoutSeconds);
}

// Turns a failed handshake into a reason and a type. Known certificate errors get lasting types,
// since trying again would not cure them. Name and address mismatches are told apart with
// OpenSSL's own text. Other codes, such as that of a handshake that broke off before any verify
// error, count as transient and are retried.
void KOLPConnector::verifyFailure(int verifyResult, const std::string& handshakeText, std::string& text,
                                  eKolpPermanentType& type) {
    for (const VerifyText& entry : kVerifyTexts) {
        if (entry.code != verifyResult) continue;
        text = std::string("Connection refused: ") + entry.text;
        type = entry.type;
        return;
    }
    if (verifyResult == X509_V_ERR_HOSTNAME_MISMATCH || verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        text = std::string("Connection refused: ") + X509_verify_cert_error_string(verifyResult);
        type = eKolpNameMismatch;
        return;
    }
    text = "Connection refused: " + handshakeText;
    type = eKolpTransient;
}

void KOLPConnector::handleSSLConnectResult(int rc, int verifyResult, const std::string& handshakeText) {
    mSSLConnectNotifyHandle = nullptr;
    if (rc == NB_CONNECT_TIMEOUT) {
        disconnect("Connection has timed out", eKolpTransient);
        return;
    }
    if (rc == NB_CONNECT_FAILED) {
        std::string text;
        eKolpPermanentType type;
        verifyFailure(verifyResult, handshakeText, text, type);
        disconnect(text.c_str(), type);
        return;
    }
    if (rc != NB_CONNECT_OK) return;
    try {
        bool accepted = false;
        try {
            // A missing setting or a failed read counts as not accepted, so the certificate is
            // still checked below whenever the policy asks for it.
            DataSet trust = mDB->get(kTrustCertPath, nullptr, false, true);
            accepted = trust != DataSet::NullDataSet && trust.boolValue(false);
        } catch (const Exception&) {
            accepted = false;
        }
        // A certificate the user accepted was pinned by the handshake itself.
        EVP_PKEY* key = (mVerifyCertificate && !accepted) ? mSocket->VerifyCert(mCertificateName.c_str())
                                                          : mSocket->getPKey();
        {
            // The connector owns one reference to the key and frees the old one before replacing
            // it. The lock guards against getPeerPublicKeyDer() reading the key meanwhile.
            std::lock_guard<std::mutex> lock(mPeerKeyLock);
            if (mPeerKey) EVP_PKEY_free(mPeerKey);
            mPeerKey = key;
        }
        connected();
    } catch (const std::exception& e) {
        // What VerifyCert or connected() throws counts as lasting: the state becomes failed and no
        // timed retry is planned.
        disconnect(e.what(), eKolpPermanentOther);
    }
}

// Builds the layers from the socket upwards: streams, receivers and transmitters, the dispatcher
// that moves the data, then the request and tunnel handlers. cleanup() takes them down again and
// must have run since the last link, which the assertion checks.
void KOLPConnector::connected() {
    ZV_ASSERT(!mInStream && !mOutStream && !mPDURcvr && !mPDUXmitter && !mAAPISConnHandler && !mHttpHandler &&
              !mHttpPDURcvr && !mHttpPDUXmitter);
    const int fd = mSocket->getSocket();
    SetSocketBlockingMode(fd, true);
    int keepAliveStart = kDefaultKeepAliveStartInterval;
    try {
        DataSet start = mDB->get(kKeepAliveStartPath, nullptr, false, true);
        // The default stays in force when the setting is missing, and the handler below restores
        // it when reading fails.
        if (start != DataSet::NullDataSet) keepAliveStart = start.intValue();
    } catch (const Exception&) {
        keepAliveStart = kDefaultKeepAliveStartInterval;
    }
    SetSocketNoDelayMode(fd, 1);
    SetSocketKeepAlive(fd, keepAliveStart, 15, 4);
    if (gDLevel & DBG_KOLP) {
        DlogFunc(DLOG_DEBUG, "Using cipher %s\n", SSL_get_cipher(mSocket->getSSL()));
        DlogFunc(DLOG_DEBUG, "TCP Buffer size %d\n", GetTCPBufferSize(fd));
    }
    mInStream = std::make_unique<SSLInputStream>(mSocket->getSSL());
    mOutStream = std::make_unique<SSLOutputStream>(mSocket->getSSL());
    mPDURcvr = std::make_unique<MgmtPDURcvr>();
    // Both receivers are made known to the dispatcher before it starts, so the first incoming
    // frame already has somewhere to go.
    mDispatcher->setManagementReceiver(mPDURcvr.get());
    mPDUXmitter = std::make_unique<MgmtPDUXmitter>(mDispatcher);
    mHttpPDURcvr = std::make_unique<MgmtPDURcvr>();
    mDispatcher->setTunnelReceiver(mHttpPDURcvr.get());
    mHttpPDUXmitter = std::make_unique<MgmtPDUXmitter>(mDispatcher);
    mDispatcher->start(mInStream.get(), mOutStream.get(), mDispatcherCallback);
    mPDUXmitter->start();
    mHttpPDUXmitter->start();
    mAAPISConnHandler = std::make_unique<AAPIConnHandler>(mPDURcvr.get(), mPDUXmitter.get(), mServedMap, "KOLPConnector");
    // With this callback set, disconnect() leaves the teardown to terminated(); without it,
    // disconnect() takes the layers down itself.
    if (mReportTermination) mAAPISConnHandler->setCallback(this);
    mHttpHandler = std::make_unique<KOLPHttpHandler>(mDB, mHttpPDURcvr.get(), mHttpPDUXmitter.get(), mTunnelPort);
    mHttpHandler->setCallback(this, mAAPISConnHandler.get());
    mAAPISConnHandler->bindSession(mSession);
    mAAPISConnHandler->setIdleTimeout(mIdleTimeout ? kIdleTimeoutSeconds : 0);
    mAAPISConnHandler->start();
    mNextRetry = 0;
    // Zero makes the next IdleHandler() call send a keep-alive at once, without the warning about
    // a late one.
    mLastKeepAlive = 0;
    mKeepAliveAwaitedSince = 0;
    // Comes last, so an owner that sends a request from within updateState() finds the message
    // layer ready.
    setState(eKolpConnected, nullptr);
}

// Gives the seconds to wait before the next round. Failures are counted per full pass over the
// servers, and the ceiling grows fourfold with each pass. With 2 servers, interval 10 and 4
// failures, n is 2, the ceiling is 10 shifted by 2 bits, or 40, and the result lies between 20 and
// 40. Beyond 5 passes the ceiling is 3600, giving 1800 to 3600.
int KOLPConnector::retryDelay(int failureCount, size_t serverCount, int transientInterval, bool candidatesRemain) {
    // An untried server is worth trying without delay.
    if (candidatesRemain) return 0;
    int n = failureCount;
    if (serverCount > 0) n /= static_cast<int>(serverCount);
    long long ceiling;
    if (n > 5)
        ceiling = 3600;
    else if (n >= 1)
        ceiling = static_cast<long long>(transientInterval) << (2 * n - 2);
    else
        return 0;
    if (ceiling < 1) return 0;
    const long long half = ceiling / 2;
    // The lower half is fixed and the upper half random, so devices cut off together do not all
    // come back in the same second.
    return static_cast<int>(half + rand() % (half + 1));
}

void KOLPConnector::connectionFailed(const char* reason, eKolpPermanentType type) {
    ++mFailureCount;
    switch (type) {
    case eKolpTransient: {
        const int delay = retryDelay(mFailureCount, mServers.size(), mTransientErrorReconnectInterval, !mCandidates.empty());
        // With retries disabled no time is set, yet IdleHandler() still goes through the
        // candidates left in this round.
        if (mRetryEnabled) mNextRetry = static_cast<long>(rs_uptime()) + delay;
        setState(eKolpWaitingRetry, reason);
        return;
    }
    // This and the cases below leave the waiting state alone, so IdleHandler() does not try again;
    // it takes a new connect() to resume.
    case eKolpUntrustedCA: mNextRetry = 0; setState(eKolpFailedUntrustedCA, reason); return;
    case eKolpSelfSigned: mNextRetry = 0; setState(eKolpFailedSelfSigned, reason); return;
    case eKolpCertExpired: mNextRetry = 0; setState(eKolpFailedExpired, reason); return;
    case eKolpNameMismatch: mNextRetry = 0; setState(eKolpFailedNameMismatch, reason); return;
    default: mNextRetry = 0; setState(eKolpFailedPermanent, reason); return;
    }
}

// Ends the current link or attempt. A reason records a failure of the given type; a null reason
// means a wanted end, and the type is then ignored. With a message layer that reports its end, the
// call returns with the layers still standing and terminated() finishes the work.
void KOLPConnector::disconnect(const char* reason, eKolpPermanentType type) {
    // A watch left over from this attempt could otherwise report its result into the next one.
    cancelWatches();
    if (reason)
        connectionFailed(reason, type);
    else
        setState(eKolpIdle, nullptr);
    // Nothing was opened yet, for example when resolving failed, so there are no layers to take
    // down.
    if (!mSocket) return;
    mDispatcher->aboutToStop();
    shutdownSocket();
    // While this is set, connect() only leaves a note in mConnectPending and IdleHandler() starts
    // no retry.
    mDisconnecting = true;
    if (mAAPISConnHandler && mReportTermination) return;
    cleanup();
    mDisconnecting = false;
    if (mConnectPending) {
        mConnectPending = false;
        setState(eKolpIdle, nullptr);
        resolvingServersSrvReq();
    }
}

// The call comes from the very handler that cleanup() deletes, so the teardown is put off until
// that call has returned.
void KOLPConnector::terminated(AAPIConnHandler*) { ServiceDispatcher::instance()->execLater(&mDeferredTermination); }

void KOLPConnector::terminated() {
    DlogFunc(DLOG_DEBUG, "KOLPConnector - connection terminated\n");
    mDispatcher->aboutToStop();
    shutdownSocket();
    // Idle or waiting means disconnect() has already settled the outcome, including any retry
    // time, which must not be overwritten. From the connected state the link ended by itself and
    // gets the fixed wait instead of the growing one.
    if (mState != eKolpIdle && mState != eKolpWaitingRetry) {
        if (mRetryEnabled) mNextRetry = static_cast<long>(rs_uptime()) + kRetryAfterEndSeconds;
        setState(eKolpWaitingRetry, nullptr);
    }
    cleanup();
    mDisconnecting = false;
    // A connect() that came during the teardown is carried out now that the old layers are gone.
    if (mConnectPending) {
        mConnectPending = false;
        setState(eKolpIdle, nullptr);
        resolvingServersSrvReq();
    }
}

void KOLPConnector::shutdownSocket() {
    // The descriptor itself is closed only after the threads using it have been joined.
    if (mSocket && mSocket->getSocket() >= 0) ::shutdown(mSocket->getSocket(), SHUT_RDWR);
}

// Takes the layers down in the reverse order of their use. The handlers go first because they hold
// pointers to the receivers and transmitters; the dispatcher must stop before those and the
// streams are deleted; the socket goes last because the streams use its SSL object. Calling it
// again, or without a link, does no harm, as each step copes with members already gone.
void KOLPConnector::cleanup() {
    mAAPISConnHandler.reset();
    mHttpHandler.reset();
    mDispatcher->aboutToStop();
    shutdownSocket();
    // Ends the receiver before the dispatcher is stopped, since a reader thread still waiting on
    // it would keep stop() from finishing.
    if (mPDURcvr) mPDURcvr->terminated();
    // The reader may be waiting for room in the tunnel queue as well.
    if (mHttpPDURcvr) mHttpPDURcvr->terminated();
    // The input stream exists only once connected() got as far as building the layers, so it tells
    // whether there may be a running dispatcher to stop.
    if (mInStream) {
        mDispatcher->stop();
        mDispatcher->setTunnelReceiver(nullptr);
    }
    mPDUXmitter.reset();
    mPDURcvr.reset();
    mHttpPDUXmitter.reset();
    mHttpPDURcvr.reset();
    mInStream.reset();
    mOutStream.reset();
    mSocket.reset();
    {
        std::lock_guard<std::mutex> lock(mPeerKeyLock);
        if (mPeerKey) EVP_PKEY_free(mPeerKey);
        mPeerKey = nullptr;
    }
    // An end reported by the layers just deleted belongs to this connection only.
    ServiceDispatcher::instance()->cancelDeferred(&mDeferredTermination);
}

void KOLPConnector::cancelWatches() {
    NonBlockingConnector::cancelNotify(mConnectNotifyHandle);
    mConnectNotifyHandle = nullptr;
    NonBlockingSSLConnector::cancelNotify(mSSLConnectNotifyHandle);
    mSSLConnectNotifyHandle = nullptr;
}

// The wait for an answer is the interval plus a grace of at most 30 seconds: an interval of 20
// gives 40, and 60 gives 90.
int KOLPConnector::keepAliveAnswerSeconds(int keepAliveInterval) {
    return keepAliveInterval + std::min(keepAliveInterval, 30);
}

// Remembers what had been heard, and when, as a keep-alive goes out. keepAliveUnanswered() later
// compares against both; a time of 0 means no wait is running.
void KOLPConnector::awaitKeepAliveAnswer() {
    // A later keep-alive does not restart the wait for an earlier one's answer.
    if (mKeepAliveAwaitedSince != 0 && mDispatcher->silentSince(mKeepAliveHeardMark)) return;
    // Taken before the keep-alive goes out, so its answer cannot come first.
    mKeepAliveHeardMark = mDispatcher->heardMark();
    mKeepAliveAwaitedSince = rs_uptime();
}

bool KOLPConnector::keepAliveUnanswered() const {
    // A portal that never answers keep-alives would otherwise lose every quiet link.
    if (mKeepAliveAwaitedSince == 0 || !mDispatcher->portalAnswersKeepAlives()) return false;
    const long waited = static_cast<long>(rs_uptime() - mKeepAliveAwaitedSince);
    // Both must hold: the time is up and nothing at all has been heard since the mark. With an
    // interval of 60, a link that received any data within the wait is kept even after 90 seconds.
    return waited > keepAliveAnswerSeconds(mKeepAliveInterval) && mDispatcher->silentSince(mKeepAliveHeardMark);
}

void KOLPConnector::closeSilentLink() {
    char text[128];
    std::snprintf(text, sizeof text, "No answer to keep alive for %ld seconds. Closing connection",
                  static_cast<long>(rs_uptime() - mKeepAliveAwaitedSince));
    DlogFunc(DLOG_ERROR, "%s\n", text);
    LogSendKeepAliveError(text, "");
    // The state stays connected until terminated() runs, so without this the next idle call would
    // log and close the same link again.
    mKeepAliveAwaitedSince = 0;
    // The reader sees the end at once and the link goes down by the road of
    // a portal that closed it: its owner and every reply wait are told.
    shutdownSocket();
}

// Does one of two jobs by state: on a live link it sends keep-alives and closes one that has gone
// silent; in the waiting state it starts the next attempt. In other states it does nothing.
void KOLPConnector::IdleHandler() {
    if (mState == eKolpConnected && mKeepAliveInterval > 0) {
        if (keepAliveUnanswered()) {
            closeSilentLink();
            return;
        }
        const long long now = static_cast<long long>(rs_calendar_time());
        const long long elapsed = now - mLastKeepAlive;
        if (elapsed <= mKeepAliveInterval) return;
        // Reports that the idle calls themselves came late: with an interval of 60, a gap of more
        // than 90 seconds since the last keep-alive. The first one on a link is exempt, as
        // mLastKeepAlive is still 0.
        if (mLastKeepAlive > 0 && elapsed > mKeepAliveInterval + std::min(mKeepAliveInterval, 30)) {
            char text[128];
            std::snprintf(text, sizeof text, "Last keep alive sent %lld seconds ago. Configured interval %d", elapsed,
                          mKeepAliveInterval);
            DlogFunc(DLOG_ERROR, "%s\n", text);
            LogSendKeepAliveError(text, "");
        }
        awaitKeepAliveAnswer();
        mDispatcher->sendKeepAlive();
        mLastKeepAlive = now;
        return;
    }
    if (mState != eKolpWaitingRetry || mDisconnecting) return;
    // Servers left over from this round are tried at the next idle call, whatever mNextRetry says.
    if (!mCandidates.empty()) {
        chooseServer();
        if (!rebuildProxy()) return;
        proceedToServer();
    } else if (mNextRetry != 0 && mNextRetry < static_cast<long>(rs_uptime())) {
        resolvingServersSrvReq();
    }
}

void KOLPConnector::dns_state_changed(bool up) {
    // Acts only when no server is known yet; otherwise the retry timing in IdleHandler() decides.
    if (up && mServers.empty()) resolvingServersSrvReq();
}

// The state is stored before the owner is told, so an owner that calls back into the connector
// already meets the new one.
void KOLPConnector::setState(eKolpConnectStatus state, const char* error) {
    mState = state;
    if (mCallback)
        mCallback->updateState(mCurrentServer.address, state, error, mFailureCount, mNextRetry, mServers);
}

std::string KOLPConnector::getPeerPublicKeyDer() {
    std::lock_guard<std::mutex> lock(mPeerKeyLock);
    if (!mPeerKey) return "";
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and it must be released with
    // OPENSSL_free after the copy.
    const int length = i2d_PUBKEY(mPeerKey, &der);
    if (length <= 0 || !der) return "";
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

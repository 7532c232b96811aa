#pragma once
// One TLS connection from the agent to the portal, kept up on its own: it
// finds the portal's servers (DNS service records of "._zovra._tcp." + the
// server name, address records when there are none, an IP literal as is, or
// the HTTP proxy's own lookup of the name), chooses by priority and weight,
// connects directly or through the proxy, checks the certificate, and brings
// up the layers on the link: the Kolp multiplexer (SyncDispatcher), the
// management AAPI in both directions (the portal's requests are served from
// the map the owner gives) and the remote-access tunnel to the local web
// server. While connected it sends keep-alives, and a link on which nothing
// answers one in time is closed as if the portal had closed it (see
// keepAliveAnswerSeconds); after a failure it tries the
// next server at the next tick, and once every server failed it waits a
// growing, randomised delay before a new lookup. Every change of state goes
// to the owner's KOLPConnectorCallBack.
//
// Main thread only, apart from the multiplexer's reader and the two frame
// writer threads it starts on each connection, which reach the connector
// only through getPeerPublicKeyDer and the deferred termination.
// Lock order: the dispatcher runs each of the connector's handlers under
// that handler's queue lock (RegisterQueue); the connector calls into the
// dispatcher (registering, unregistering, posting, cancelling) holding no
// lock of its own, and mPeerKeyLock, taken last, is never held across a
// call. So there is one order: dispatcher lock, then the peer key's.
// Nothing given to the
// constructor is owned; all must outlive the connector. The connector owns
// its multiplexer for its whole life (destroyed through SyncDispatcher's
// reference count) and every layer of the current connection.
#include "common/AAPITypes.h"
#include "libaapi/AAPIConnectionCallback.h"
#include "libagent/DNSServiceInfo.h"
#include "libagent/GenericCommand.h"
#include "libagent/IdleServiceHandler.h"
#include "libagent/NBConnectNotifier.h"
#include "libagent/NameResRequest.h"
#include "libagent/ProxyOwner.h"
#include "libcloudBackup/portal/KOLPConnectorCallBack.h"
#include "libcloudBackup/portal/KolpConnectStatus.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AAPIBufferedResponseChannel;
class AAPIConnHandler;
class AAPIRequest;
class AAPISResponseMap;
class DBInterface;
class DispatcherCallback;
class KOLPHttpHandler;
class MgmtPDURcvr;
class MgmtPDUXmitter;
class NASSession;
class Proxy;
class SSLCtx;
class SSLInputStream;
class SSLOutputStream;
class SSLSocket;
class SyncDispatcher;
class ThrottledInputStream;

// How a link behaves: its traffic, its retries, its timeouts and its checks.
struct KOLPLinkPolicy {
    eKolpTrafficType traffic = eKolpTrafficManagement;
    // Either interval other than 0 enables retries; only the transient one
    // sets the back-off.
    int permanentErrorReconnectInterval = 0;
    int transientErrorReconnectInterval = 0;
    bool idleTimeout = false;
    bool reportTermination = false;
    bool verifyCertificate = true;
    int keepAliveInterval = 0;

    // The management link: it times out when idle and reports its end.
    static KOLPLinkPolicy management(int permanentErrorReconnectInterval, int transientErrorReconnectInterval) {
        KOLPLinkPolicy policy;
        policy.permanentErrorReconnectInterval = permanentErrorReconnectInterval;
        policy.transientErrorReconnectInterval = transientErrorReconnectInterval;
        policy.idleTimeout = true;
        policy.reportTermination = true;
        return policy;
    }
    // A transfer link, kept alive as the management link is.
    static KOLPLinkPolicy transfer(int keepAliveInterval) {
        KOLPLinkPolicy policy;
        policy.traffic = eKolpTrafficTransfer;
        policy.keepAliveInterval = keepAliveInterval;
        return policy;
    }
};

// What a link borrows; each outlives the connector. Only db is required.
struct KOLPConnectorCollaborators {
    DBInterface* db = nullptr;
    SSLCtx* ctx = nullptr;
    NASSession* session = nullptr;
    KOLPConnectorCallBack* callback = nullptr;
    DispatcherCallback* dispatcherCallback = nullptr;
    ThrottledInputStream* throttle = nullptr;
    // The routes that answer the portal's requests on this link; null for none.
    AAPISResponseMap* servedMap = nullptr;
};

class KOLPConnector : public NameResRequest,
                      public IdleServiceHandler,
                      public AAPIConnectionCallback,
                      public ProxyOwner {
public:
    static constexpr int kTCPTimeoutSeconds = 15;
    static constexpr int kHandshakeTimeoutSeconds = 180;
    static constexpr int kIdleTimeoutSeconds = 1200;
    static constexpr int kRetryAfterEndSeconds = 10;
    static constexpr int kDefaultKeepAliveStartInterval = 120;

    KOLPConnector(std::string server, const KOLPLinkPolicy& policy, const KOLPConnectorCollaborators& with);
    ~KOLPConnector() override;
    KOLPConnector(const KOLPConnector&) = delete;
    KOLPConnector& operator=(const KOLPConnector&) = delete;

    void connect();
    // reason null: an orderly stop (state 0); else a failure of that type.
    void disconnect(const char* reason, eKolpPermanentType type);
    // For a transfer connection to the server a management connection uses.
    void setConfiguration(std::string certificateName, SSLCtx* ctx, NASSession* session, DNSServiceInfo* server,
                          int keepAliveInterval);
    // Null without an AAPI connection; the answer comes later on the main
    // thread through the channel, which must live until then.
    AAPIRequest* sendKolpRequest(eAAPIMethod method, const std::string& url, const std::string& body,
                                 AAPIBufferedResponseChannel* channel);
    // 0 and the local address text in state 4, else -1.
    int getLocalAddr(std::string& out);
    void fullyConnected();

    void setTunnelPort(int port) { mTunnelPort = port; }
    void setKeepAliveInterval(int seconds) { mKeepAliveInterval = seconds; }
    int getKeepAliveInterval() const { return mKeepAliveInterval; }
    const DNSServiceInfo& getCurrentServer() const { return mCurrentServer; }
    SyncDispatcher* getSyncDispatcher() const { return mDispatcher; }
    const std::string& getServerName() const { return mServerName; }
    // The portal certificate's public key (DER SubjectPublicKeyInfo) of the
    // current connection; empty without one. Any thread.
    std::string getPeerPublicKeyDer();
    eKolpConnectStatus getState() const { return mState; }
    int getFailureCount() const { return mFailureCount; }
    long getNextRetry() const { return mNextRetry; }
    unsigned short getPort() const { return mPort; }
    eKolpTrafficType getTrafficType() const { return mTraffic; }
    bool isReachedThroughProxyByName() const { return mReachedByName; }

    // The wait before the next attempt after a transient failure: 0 while
    // candidates remain; else from the failure count over the number of
    // servers, between A/2 and A for A = T << (2n - 2) (n = 1..5), 3600 above.
    // How long the portal may stay silent after a keep-alive: the lateness
    // the connector reports for its own keep-alives, I + min(I, 30). Past it
    // the link is closed, so a hung portal or a dead path is not shown as
    // connected and its transfers fail instead of waiting for the read
    // time-out. Only on a link whose portal has answered a keep-alive.
    static int keepAliveAnswerSeconds(int keepAliveInterval);
    static int retryDelay(int failureCount, size_t serverCount, int transientInterval, bool candidatesRemain);
    // The verification result's failure text and type for a refused handshake.
    static void verifyFailure(int verifyResult, const std::string& handshakeText, std::string& text,
                              eKolpPermanentType& type);

    void do_answer(const std::string& name, int count, sockaddr_storage* addresses) override;
    void do_answer(const std::string& name, int count, DNSServiceInfo* services) override;
    void dns_state_changed(bool up) override;
    void IdleHandler() override;
    void ProxyDnsResolveDone(bool resolved) override;
    // The AAPI connection or the tunnel ended; finished from the main loop.
    void terminated(AAPIConnHandler* conn) override;

private:
    class ConnectNotifier;
    class SSLConnectNotifier;
    class DeferredTermination : public GenericCommand {
    public:
        explicit DeferredTermination(KOLPConnector& owner) : mOwner(owner) {}
        void operator()() override { mOwner.terminated(); }

    private:
        KOLPConnector& mOwner;
    };

    void terminated();
    void resolvingServersSrvReq();
    void resolvingServersAddressReq();
    bool rebuildProxy();
    void chooseServer();
    void proceedToServer();
    void connecting();
    void handleSocketConnectResult(int rc);
    void handleProxyConnectResult(bool opened);
    void startHandshake();
    void handleSSLConnectResult(int rc, int verifyResult, const std::string& text);
    void connected();
    void connectionFailed(const char* reason, eKolpPermanentType type);
    void awaitKeepAliveAnswer();
    bool keepAliveUnanswered() const;
    void closeSilentLink();
    void cleanup();
    void shutdownSocket();
    void cancelWatches();
    void setState(eKolpConnectStatus state, const char* error);
    void addRecord(const std::string& name, unsigned short port, int priority, int weight,
                   const sockaddr_storage& address);
    void sortAndConnect();

    KOLPConnectorCallBack* mCallback;
    DBInterface* mDB;
    SSLCtx* mCtx;
    NASSession* mSession;
    AAPISResponseMap* mServedMap;
    std::string mServerName;
    std::string mCertificateName;
    unsigned short mPort;
    std::vector<DNSServiceInfo> mServers;
    std::vector<DNSServiceInfo> mCandidates;
    DNSServiceInfo mCurrentServer;
    eKolpConnectStatus mState;

    std::unique_ptr<SSLSocket> mSocket;
    std::unique_ptr<Proxy> mProxy;
    // A proxy replaced from inside its own answer, freed with the next one.
    std::unique_ptr<Proxy> mRetiredProxy;
    // Set and freed on the main loop; read by other threads under the lock.
    EVP_PKEY* mPeerKey;
    std::mutex mPeerKeyLock;
    std::unique_ptr<SSLInputStream> mInStream;
    std::unique_ptr<SSLOutputStream> mOutStream;
    std::unique_ptr<MgmtPDURcvr> mPDURcvr;
    std::unique_ptr<MgmtPDUXmitter> mPDUXmitter;
    std::unique_ptr<MgmtPDURcvr> mHttpPDURcvr;
    std::unique_ptr<MgmtPDUXmitter> mHttpPDUXmitter;
    std::unique_ptr<AAPIConnHandler> mAAPISConnHandler;
    std::unique_ptr<KOLPHttpHandler> mHttpHandler;
    SyncDispatcher* mDispatcher;
    DispatcherCallback* mDispatcherCallback;

    std::unique_ptr<ConnectNotifier> mConnectNotifier;
    std::unique_ptr<SSLConnectNotifier> mSSLConnectNotifier;
    void* mConnectNotifyHandle;
    void* mSSLConnectNotifyHandle;

    bool mRetryEnabled;
    long mNextRetry;
    int mFailureCount;
    int mTransientErrorReconnectInterval;
    int mKeepAliveInterval;
    long long mLastKeepAlive;
    // The first keep-alive still unanswered: the reader's mark before it went
    // out and the uptime second it went; 0 = none awaited.
    uint64_t mKeepAliveHeardMark;
    unsigned mKeepAliveAwaitedSince;
    bool mDisconnecting;
    bool mConnectPending;
    bool mIdleTimeout;
    bool mReportTermination;
    bool mVerifyCertificate;
    bool mReachedByName;
    int mTunnelPort;
    eKolpTrafficType mTraffic;
    DeferredTermination mDeferredTermination;
};

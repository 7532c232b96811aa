#pragma once
// One AAPI connection to a server over TLS. The owner gives ways to find the
// server (IP literal, host name, DNS service record); the client resolves
// them in turn, goes through the configured HTTP proxy when there is one,
// connects and makes the TLS handshake without blocking (the certificate
// must name the resource's server), tries each address found, and once
// connected runs an AAPI connection on the TLS session: the owner sends
// requests through it, and the server's requests are answered from the
// given response map. Progress and the failure of a whole run reach the
// owner through its Callback, with short texts meant for the user.
//
// Main thread only: the owner's calls, the name answers, the connectors'
// reports and the connection's end all come from the main loop. Entry
// points called from inside a step only record their request. The context,
// session, map and callback are not owned and must outlive the client; the
// client never reconnects on its own.
#include "libaapi/AAPIConnectionCallback.h"
#include "common/AAPITypes.h"
#include "libagent/GenericCommand.h"
#include "libagent/NameResRequest.h"
#include "libagent/ProxyOwner.h"

#include <sys/socket.h>

#include <list>
#include <memory>
#include <string>

class AAPIBufferedResponseChannel;
class AAPIConnHandler;
class AAPIRequest;
class AAPISResponseMap;
class AsyncSSLIStream;
class AsyncSSLOStream;
class AsyncStrmPDURcvr;
class AsyncStrmPDUXmitter;
class NASSession;
class NBConnectNotifier;
class Proxy;
class SSLCtx;
class SSLSocket;

class KOLPSSLClient : public NameResRequest, public AAPIConnectionCallback, public ProxyOwner {
public:
    enum AddrType {
        AddrType_IPAddress = 0,
        AddrType_HostName = 1,
        AddrType_ServiceName = 2,
    };

    // One way to find the server; mServerName is the name the user knows,
    // used in the progress texts and checked against the certificate.
    struct Resource {
        AddrType mType;
        std::string mName;
        std::string mServerName;
    };

    // One address to try, its port filled in.
    struct Server {
        std::string mName;
        sockaddr_storage mAddress;
        int mPriority;
    };

    enum Event {
        Event_Resolving = 0,
        Event_Connecting = 1,
        Event_Connected = 2,
        Event_Disconnected = 3,
        Event_Failed = 4,
    };

    class Callback {
    public:
        virtual ~Callback() = default;
        virtual void clientUpdate(KOLPSSLClient* client, Event event, const std::string& text) = 0;
    };

    enum state {
        Init = 0,
        Resolving = 1,
        Connecting = 2,
        SSLConnecting = 3,
        Connected = 4,
        Disconnected = 5,
        SSLConnectFail = 6,
        ConnectFail = 7,
        ClearServer = 8,
        ResolveFail = 9,
        ClearResource = 10,
        NoServers = 11,
    };

    // The furthest stage a run has reached; a failure text counts only at
    // or beyond it.
    enum ProcessLevel {
        Level_None = 0,
        Level_TCPStarted = 1,
        Level_TCPConnected = 2,
        Level_TLSConnected = 3,
    };

    static constexpr int kTCPTimeoutSeconds = 15;
    static constexpr int kHandshakeTimeoutSeconds = 180;

    KOLPSSLClient(SSLCtx* ctx, NASSession* session, AAPISResponseMap* map, Callback* callback);
    // Drops any attempt or connection without telling the callback.
    ~KOLPSSLClient() override;
    KOLPSSLClient(const KOLPSSLClient&) = delete;
    KOLPSSLClient& operator=(const KOLPSSLClient&) = delete;

    void initSSLCtx(SSLCtx* ctx);
    void setIdleTimeout(unsigned int seconds);

    // An IP literal gives one IP entry; a name without a dot one host-name
    // entry; a dotted name D the service "._KOLP._tcp.D", then the host D.
    static void constructDefaultResourceList(const std::string& server, std::list<Resource>& list);

    // Drops what the client is doing (without telling the callback) and
    // starts a run over resources. An empty list ends the run with
    // Event_Failed "Failed resolving server address".
    void restart(const std::list<Resource>& resources);
    void restart(const std::string& host);
    // Connected or Disconnected only: goes on with the next address, without
    // Event_Disconnected.
    void tryNextAddress();
    void stop();

    // Null unless Connected.
    AAPIRequest* sendKolpRequest(eAAPIMethod method, const std::string& path, const std::string& body,
                                 AAPIBufferedResponseChannel* channel);
    void cancelKolpRequest(const AAPIRequest* request);

    // DER of the server's certificate in a buffer for freePeerCertificate; 0 without one.
    int getPeerCertificate(unsigned char** out);
    static void freePeerCertificate(unsigned char* buffer);
    // The current server's address with its port, when Connected.
    bool getPeer(sockaddr_storage& address);

    state getState() const { return mState; }

    void do_answer(const std::string& name, int count, sockaddr_storage* addresses) override;
    void do_answer(const std::string& name, int count, DNSServiceInfo* services) override;
    void dns_state_changed(bool) override {}
    void terminated(AAPIConnHandler* conn) override;
    void ProxyDnsResolveDone(bool resolved) override;

private:
    class ConnectNotifier;
    class SSLConnectNotifier;
    // The connection ends inside its own run, where it must not be deleted:
    // the step that deletes it runs from the main loop.
    class DeferredRun : public GenericCommand {
    public:
        explicit DeferredRun(KOLPSSLClient& owner) : mOwner(owner) {}
        void operator()() override;

    private:
        KOLPSSLClient& mOwner;
    };

    void runStateMachine();
    void step();
    void enter(state next);
    void State_Init_Enter();
    void State_Resolving_Enter();
    void State_Connecting_Enter();
    void State_SSLConnecting_Enter();
    void State_Connected_Enter();
    void State_Disconnected_Enter();
    void State_SSLConnectFail_Enter();
    void State_ConnectFail_Enter();
    void State_ClearServer_Enter();
    void State_ResolveFail_Enter();
    void State_ClearResource_Enter();
    void State_NoServers_Enter();

    void resolveProxy();
    void connectDone(int rc);
    void handshakeDone(int rc);
    void cancelNotifications();
    void clearConnection();
    void raiseLevel(ProcessLevel level);
    void recordFailure(const std::string& text, ProcessLevel level);
    void report(Event event, const std::string& text);
    void addServer(const std::string& name, const sockaddr_storage& address, unsigned short port, int priority);

    std::list<Resource> mResourceList;
    std::list<Server> mServerList;
    std::unique_ptr<Proxy> mProxy;
    // A proxy dropped from inside its own answer, freed with the next one.
    std::unique_ptr<Proxy> mRetiredProxy;
    SSLCtx* mCtx;
    NASSession* mSession;
    AAPISResponseMap* mMap;
    Callback* mCallback;
    unsigned int mIdleTimeout;

    bool mRestartRequest;
    bool mStopRequest;
    bool mTryNextRequest;
    bool mResolveFailed;
    bool mConnectSucceeded;
    bool mConnectFailed;
    bool mProxyFailed;
    bool mTerminated;

    state mState;
    bool mInStateMachine;
    bool mRunAgain;

    std::unique_ptr<SSLSocket> mSSLSocket;
    ProcessLevel mSuccessLevel;
    std::string mFailureText;

    std::unique_ptr<AsyncSSLIStream> mInput;
    std::unique_ptr<AsyncSSLOStream> mOutput;
    std::unique_ptr<AsyncStrmPDURcvr> mReceiver;
    std::unique_ptr<AsyncStrmPDUXmitter> mTransmitter;
    std::unique_ptr<AAPIConnHandler> mConnHandler;

    std::unique_ptr<ConnectNotifier> mConnectNotifier;
    void* mConnectNotifyHandle;
    std::unique_ptr<SSLConnectNotifier> mSSLConnectNotifier;
    void* mSSLConnectNotifyHandle;
    DeferredRun mDeferredRun;
};

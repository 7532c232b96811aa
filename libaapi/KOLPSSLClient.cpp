/*
 * Keeps one TLS connection to a server by working through a list of names and the addresses they
 * resolve to. Public calls, DNS answers and connect results set flags or fill lists and then call
 * runStateMachine(); step() picks the next state from these and enter() runs its entry action. The
 * normal path is Resolving, Connecting, SSLConnecting, Connected. A failure drops the front server
 * or resource and the next one is tried, until NoServers reports the failure. The front entries of
 * mResourceList and mServerList are the ones in use, so only the two Clear states pop them.
 */
#include "libaapi/KOLPSSLClient.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/IPAddress.h"
#include "common/Paths.h"
#include "common/SSLSocket.h"
#include "common/SocketHelpers.h"
#include "db/DB.h"
#include "libaapi/AAPIConnHandler.h"
#include "libaapi/AsyncStrmPDURcvr.h"
#include "libaapi/AsyncStrmPDUXmitter.h"
#include "libagent/AsyncStream.h"
#include "libagent/NBConnectNotifier.h"
#include "libagent/NonBlockingConnector.h"
#include "libagent/NonBlockingSSLConnector.h"
#include "libagent/Proxy.h"
#include "libagent/ProxyFactory.h"
#include "libagent/ServiceDispatcher.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace {

const char* const kModule = "KOLP SSL Client";
const char* const kServicePrefix = "._KOLP._tcp.";

const char* const kFailResolveServer = "Failed resolving server address";
const char* const kFailResolveProxy = "Failed resolving Proxy address";
const char* const kFailConnectServer = "Connection to server has timed out";
const char* const kFailConnectProxy = "Connection to proxy server has failed";
const char* const kFailHandshake = "Failed establishing a secure connection with server";

bool aapiTrace() { return (gDLevel & DBG_AAPI) != 0; }

unsigned short defaultPort() {
    return static_cast<unsigned short>(std::atoi(Paths::get(PathId::KolpDefaultPort).c_str()));
}

// For patterns with a single %s. The buffer leaves room for 63 characters and the terminator
// beside the value; longer fixed text would be cut off by snprintf().
std::string format(const char* pattern, const std::string& value) {
    std::vector<char> text(value.size() + 64);
    std::snprintf(text.data(), text.size(), pattern, value.c_str());
    return text.data();
}

std::string addressText(const sockaddr_storage& address) { return IPAddress(address).str(); }

// Host order.
unsigned short portOf(const sockaddr_storage& address) {
    return ntohs(rs_get_port(reinterpret_cast<const sockaddr*>(&address)));
}

// The configuration database, when the process has one.
DBInterface* database() {
    try {
        return DB::instance();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "%s: no configuration database: %s\n", kModule, e.what());
        return nullptr;
    }
}

}  // namespace

// The handle is cleared before connectDone(), since that runs the machine and enter() would
// otherwise cancel a notification that has already fired. The assert also requires that notify()
// does not come before notifyOnConnect() has returned the handle.
class KOLPSSLClient::ConnectNotifier : public NBConnectNotifier {
public:
    explicit ConnectNotifier(KOLPSSLClient& owner) : mOwner(owner) {}
    void notify(int, NBConnectRC rc, int, std::string) override {
        ZV_ASSERT(mOwner.mConnectNotifyHandle);
        mOwner.mConnectNotifyHandle = nullptr;
        mOwner.connectDone(rc);
    }

private:
    KOLPSSLClient& mOwner;
};

class KOLPSSLClient::SSLConnectNotifier : public NBConnectNotifier {
public:
    explicit SSLConnectNotifier(KOLPSSLClient& owner) : mOwner(owner) {}
    void notify(int, NBConnectRC rc, int, std::string) override {
        ZV_ASSERT(mOwner.mSSLConnectNotifyHandle);
        mOwner.mSSLConnectNotifyHandle = nullptr;
        mOwner.handshakeDone(rc);
    }

private:
    KOLPSSLClient& mOwner;
};

void KOLPSSLClient::DeferredRun::operator()() { mOwner.runStateMachine(); }

KOLPSSLClient::KOLPSSLClient(SSLCtx* ctx, NASSession* session, AAPISResponseMap* map, Callback* callback)
    : mCtx(ctx),
      mSession(session),
      mMap(map),
      mCallback(callback),
      mIdleTimeout(0),
      mRestartRequest(false),
      mStopRequest(false),
      mTryNextRequest(false),
      mResolveFailed(false),
      mConnectSucceeded(false),
      mConnectFailed(false),
      mProxyFailed(false),
      mTerminated(false),
      mState(Init),
      mInStateMachine(false),
      mRunAgain(false),
      mSuccessLevel(Level_None),
      mConnectNotifier(std::make_unique<ConnectNotifier>(*this)),
      mConnectNotifyHandle(nullptr),
      mSSLConnectNotifier(std::make_unique<SSLConnectNotifier>(*this)),
      mSSLConnectNotifyHandle(nullptr),
      mDeferredRun(*this) {
    runStateMachine();
}

// Pending notifications hold pointers to this object's notifiers and socket, so they are cancelled
// before anything is freed.
KOLPSSLClient::~KOLPSSLClient() {
    cancelNotifications();
    ServiceDispatcher::instance()->cancelDeferred(&mDeferredRun);
    clearConnection();
}

// A socket is built on the context it is given, so the context may be changed only while there is
// none.
void KOLPSSLClient::initSSLCtx(SSLCtx* ctx) {
    ZV_ASSERT(mSSLSocket == nullptr);
    mCtx = ctx;
}

void KOLPSSLClient::setIdleTimeout(unsigned int seconds) {
    mIdleTimeout = seconds;
    if (mConnHandler) mConnHandler->setIdleTimeout(static_cast<int>(seconds));
}

// Gives the order of attempts for a configured server. An IP literal gives one entry and "alpha"
// one host name; "a.example" gives the service ._KOLP._tcp.a.example and then the host a.example,
// which is tried only if the service cannot be resolved. mServerName stays the plain name, for
// messages and for TLS.
void KOLPSSLClient::constructDefaultResourceList(const std::string& server, std::list<Resource>& list) {
    list.clear();
    if (IPAddress(server.c_str(), 0).isValid()) {
        list.push_back({AddrType_IPAddress, server, server});
    } else if (server.find('.') == std::string::npos) {
        list.push_back({AddrType_HostName, server, server});
    } else {
        list.push_back({AddrType_ServiceName, kServicePrefix + server, server});
        list.push_back({AddrType_HostName, server, server});
    }
}

// Works from any state: step() first goes to Init, which closes the old connection, and then to
// Resolving. An empty list runs through ResolveFail, ClearResource and NoServers and so ends in
// Event_Failed.
void KOLPSSLClient::restart(const std::list<Resource>& resources) {
    if (&resources != &mResourceList) mResourceList = resources;
    // Old addresses must go, because Resolving moves on to Connecting as soon as this list is not
    // empty.
    mServerList.clear();
    mRestartRequest = true;
    runStateMachine();
}

void KOLPSSLClient::restart(const std::string& host) { restart(std::list<Resource>{{AddrType_HostName, host, host}}); }

// Gives up the current server for the next address on the list. From Connected the path is
// Disconnected, ClearServer, then Connecting or NoServers. The flag stays set until the next
// Connected, so Disconnected is passed through without its event.
void KOLPSSLClient::tryNextAddress() {
    if (mState != Connected && mState != Disconnected) {
        DlogFunc(DLOG_DEBUG, "KOLP Client: tryNextAddress called while not in disconnected mode\n");
        return;
    }
    mTryNextRequest = true;
    runStateMachine();
}

void KOLPSSLClient::stop() {
    if (mState == Init) return;
    mStopRequest = true;
    runStateMachine();
}

AAPIRequest* KOLPSSLClient::sendKolpRequest(eAAPIMethod method, const std::string& path, const std::string& body,
                                            AAPIBufferedResponseChannel* channel) {
    if (!mConnHandler) return nullptr;
    return mConnHandler->startRequest(method, path, body, channel);
}

void KOLPSSLClient::cancelKolpRequest(const AAPIRequest* request) {
    ZV_ASSERT(mConnHandler);
    if (mConnHandler) mConnHandler->cancelRequest(request);
}

int KOLPSSLClient::getPeerCertificate(unsigned char** out) {
    *out = nullptr;
    return mSSLSocket ? mSSLSocket->getPeerCertificate(out) : 0;
}

void KOLPSSLClient::freePeerCertificate(unsigned char* buffer) { SSLSocket::freePeerCertificate(buffer); }

// With a proxy this is still the server's address, not the proxy's. The list can be empty even in
// Connected, as restart() clears it before the state changes.
bool KOLPSSLClient::getPeer(sockaddr_storage& address) {
    if (mState != Connected || mServerList.empty()) return false;
    address = mServerList.front().mAddress;
    return true;
}

// Callbacks and entry actions may call back into this method while a step runs. Such a call only
// sets mRunAgain and the outer loop takes another step, so entry actions never nest. The loop ends
// when a step has neither changed the state nor been asked to repeat.
void KOLPSSLClient::runStateMachine() {
    if (mInStateMachine) {
        mRunAgain = true;
        return;
    }
    mInStateMachine = true;
    do {
        mRunAgain = false;
        state before = mState;
        step();
        if (mState != before) mRunAgain = true;
    } while (mRunAgain);
    mInStateMachine = false;
}

void KOLPSSLClient::step() {
    // Stop wins over restart, and restart over whatever the state itself would do. Init clears
    // mStopRequest, while mRestartRequest survives Init and is cleared by Resolving, which gives a
    // restart the two passes it needs.
    if (mStopRequest) {
        enter(Init);
        return;
    }
    if (mRestartRequest) {
        enter(mState == Init ? Resolving : Init);
        return;
    }
    switch (mState) {
    case Init: break;
    case Resolving:
        if (!mServerList.empty())
            enter(Connecting);
        else if (mResolveFailed)
            enter(ResolveFail);
        break;
    case Connecting:
    case SSLConnecting:
        if (mConnectSucceeded)
            enter(mState == Connecting ? SSLConnecting : Connected);
        else if (mConnectFailed)
            enter(mState == Connecting ? ConnectFail : SSLConnectFail);
        break;
    case Connected:
        if (mTryNextRequest || mTerminated) enter(Disconnected);
        break;
    case Disconnected:
        if (mTryNextRequest) enter(ClearServer);
        break;
    case SSLConnectFail:
    case ConnectFail: enter(ClearServer); break;
    case ClearServer: enter(mServerList.empty() ? NoServers : Connecting); break;
    case ResolveFail: enter(ClearResource); break;
    case ClearResource: enter(mResourceList.empty() ? NoServers : Resolving); break;
    case NoServers: enter(Init); break;
    default:
        DlogFunc(DLOG_DEBUG, "KOLP Client state %d\n", static_cast<int>(mState));
        enter(Init);
    }
}

// Cancelling comes first: a late DNS answer or connect result of the old state would set flags for
// the new one or trip the asserts on the front resource. It also has to precede the entry actions
// that destroy the socket being watched.
void KOLPSSLClient::enter(state next) {
    cancelNotifications();
    mState = next;
    switch (next) {
    case Init: State_Init_Enter(); break;
    case Resolving: State_Resolving_Enter(); break;
    case Connecting: State_Connecting_Enter(); break;
    case SSLConnecting: State_SSLConnecting_Enter(); break;
    case Connected: State_Connected_Enter(); break;
    case Disconnected: State_Disconnected_Enter(); break;
    case SSLConnectFail: State_SSLConnectFail_Enter(); break;
    case ConnectFail: State_ConnectFail_Enter(); break;
    case ClearServer: State_ClearServer_Enter(); break;
    case ResolveFail: State_ResolveFail_Enter(); break;
    case ClearResource: State_ClearResource_Enter(); break;
    case NoServers: State_NoServers_Enter(); break;
    }
}

void KOLPSSLClient::State_Init_Enter() {
    mSuccessLevel = Level_None;
    mStopRequest = false;
    clearConnection();
}

void KOLPSSLClient::State_Resolving_Enter() {
    mRestartRequest = false;
    mResolveFailed = false;
    if (mResourceList.empty()) {
        mResolveFailed = true;
        return;
    }
    const Resource& resource = mResourceList.front();
    switch (resource.mType) {
    case AddrType_HostName:
        if (aapiTrace()) DlogFunc(DLOG_DEBUG, "%s: Resolving host name %s\n", kModule, resource.mName.c_str());
        resolve(resource.mName, DNS_A_REQ);
        report(Event_Resolving, format("Resolving server name %s...", resource.mServerName));
        break;
    case AddrType_ServiceName:
        if (aapiTrace()) DlogFunc(DLOG_DEBUG, "%s: Resolving service name %s\n", kModule, resource.mName.c_str());
        resolve(resource.mName, DNS_SRV_REQ);
        report(Event_Resolving, format("Resolving service %s...", resource.mServerName));
        break;
    case AddrType_IPAddress: {
        IPAddress address(resource.mName.c_str(), 0);
        if (!address.isValid()) {
            DlogFunc(DLOG_DEBUG, "%s: Bug: asked to connect to \"%s\" without resolving\n", kModule,
                     resource.mName.c_str());
            mResolveFailed = true;
            break;
        }
        addServer(resource.mName, *address.SockAddr(), defaultPort(), 0);
        resolveProxy();
        break;
    }
    }
}

void KOLPSSLClient::State_Connecting_Enter() {
    raiseLevel(Level_TCPStarted);
    mConnectSucceeded = false;
    mConnectFailed = false;
    if (!mCtx) {
        DlogFunc(DLOG_ERROR, "BUG: %s: The SSL Context was not initialized \n", kModule);
        mConnectFailed = true;
        return;
    }
    const Server& server = mServerList.front();
    int rc;
    // An exception counts as a failed address, so the next one is tried; the socket, if it was
    // made, is freed by ConnectFail.
    try {
        mSSLSocket = std::make_unique<SSLSocket>(mCtx, -1);
        if (aapiTrace())
            DlogFunc(DLOG_DEBUG, "%s: Connecting to server %s at %s:%d\n", kModule, server.mName.c_str(),
                     addressText(server.mAddress).c_str(), portOf(server.mAddress));
        if (mProxy) {
            sockaddr_storage proxyAddress = mProxy->getSocketAddress();
            rc = mSSLSocket->Connect(&proxyAddress, static_cast<short>(mProxy->getPort()));
        } else {
            rc = mSSLSocket->Connect(&server.mAddress, static_cast<short>(portOf(server.mAddress)));
        }
    } catch (const std::exception& e) {
        if (aapiTrace()) DlogFunc(DLOG_DEBUG, "%s: connect failed with exception. %s\n", kModule, e.what());
        mConnectFailed = true;
        return;
    }
    std::string text = format("Connecting to %s...", addressText(server.mAddress));
    // A connect that succeeds at once needs no notification. connectDone() then runs inside the
    // machine and only sets flags, so Event_Connecting is still reported before the handshake
    // begins.
    if (rc == 0) {
        connectDone(NB_CONNECT_OK);
    } else {
        ZV_ASSERT(mConnectNotifyHandle == nullptr);
        mConnectNotifyHandle =
            NonBlockingConnector::notifyOnConnect(mSSLSocket->getSocket(), mConnectNotifier.get(), kTCPTimeoutSeconds);
    }
    report(Event_Connecting, text);
}

void KOLPSSLClient::State_SSLConnecting_Enter() {
    raiseLevel(Level_TCPConnected);
    // Connecting left mConnectSucceeded true; if it were kept, the next step would take it for a
    // finished handshake and enter Connected.
    mConnectSucceeded = false;
    mConnectFailed = false;
    // TLS gets the configured name, not the target of a service record, which comes from DNS.
    mSSLSocket->setHostName(mResourceList.empty() ? mServerList.front().mName : mResourceList.front().mServerName);
    mSSLConnectNotifyHandle =
        NonBlockingSSLConnector::notifyOnConnect(mSSLSocket.get(), mSSLConnectNotifier.get(), kHandshakeTimeoutSeconds);
}

void KOLPSSLClient::State_Connected_Enter() {
    raiseLevel(Level_TLSConnected);
    // Cleared before the callback hears of the connection, so that a tryNextAddress() made there
    // is kept. An mTerminated left over from the previous handler would drop the new connection at
    // once.
    mTerminated = false;
    mTryNextRequest = false;
    // The engine writes frame by frame: without this a request waits for delayed acknowledgements.
    SetSocketNoDelayMode(mSSLSocket->getSocket(), 1);
    SSL* ssl = mSSLSocket->getSSL();
    // Each object is built on those before it: the streams on the SSL handle, receiver and
    // transmitter on the streams, the handler on both. clearConnection() therefore takes them down
    // in reverse.
    mInput = std::make_unique<AsyncSSLIStream>(ssl);
    mOutput = std::make_unique<AsyncSSLOStream>(ssl);
    mReceiver = std::make_unique<AsyncStrmPDURcvr>(mInput.get());
    mTransmitter = std::make_unique<AsyncStrmPDUXmitter>(mOutput.get());
    mConnHandler = std::make_unique<AAPIConnHandler>(mReceiver.get(), mTransmitter.get(), mMap, nullptr);
    mConnHandler->bindSession(mSession);
    mConnHandler->setIdleTimeout(static_cast<int>(mIdleTimeout));
    mConnHandler->setCallback(this);
    mConnHandler->start();
    report(Event_Connected, format("Connected to server %s...", mServerList.front().mName));
}

void KOLPSSLClient::State_Disconnected_Enter() {
    clearConnection();
    if (!mTryNextRequest) report(Event_Disconnected, "");
}

void KOLPSSLClient::State_SSLConnectFail_Enter() {
    clearConnection();
    recordFailure(kFailHandshake, Level_TLSConnected);
}

void KOLPSSLClient::State_ConnectFail_Enter() {
    clearConnection();
    if (mProxyFailed) {
        mProxyFailed = false;
        recordFailure(kFailConnectProxy, Level_TCPConnected);
    } else {
        recordFailure(kFailConnectServer, Level_TCPConnected);
    }
}

void KOLPSSLClient::State_ClearServer_Enter() {
    if (!mServerList.empty()) mServerList.pop_front();
}

void KOLPSSLClient::State_ResolveFail_Enter() {
    if (mProxyFailed) {
        mProxyFailed = false;
        recordFailure(kFailResolveProxy, Level_TCPStarted);
    } else {
        recordFailure(kFailResolveServer, Level_TCPStarted);
    }
}

void KOLPSSLClient::State_ClearResource_Enter() {
    if (!mResourceList.empty()) mResourceList.pop_front();
}

// The machine goes on to Init after this event; a restart() made in the callback is kept and
// starts a new run from there.
void KOLPSSLClient::State_NoServers_Enter() { report(Event_Failed, mFailureText); }

// The assert ties the answer to the front resource. Adding servers does not run the machine;
// resolveProxy() does that when there is no proxy, and ProxyDnsResolveDone() when there is one.
void KOLPSSLClient::do_answer(const std::string& name, int count, sockaddr_storage* addresses) {
    ZV_ASSERT(!mResourceList.empty() && mResourceList.front().mType == AddrType_HostName &&
              mResourceList.front().mName == name);
    if (count == 0) {
        mResolveFailed = true;
        runStateMachine();
        return;
    }
    unsigned short port = defaultPort();
    for (int i = 0; i < count; ++i) addServer(name, addresses[i], port, 0);
    resolveProxy();
}

void KOLPSSLClient::do_answer(const std::string& name, int count, DNSServiceInfo* services) {
    ZV_ASSERT(!mResourceList.empty() && mResourceList.front().mType == AddrType_ServiceName &&
              mResourceList.front().mName == name);
    if (count == 0) {
        mResolveFailed = true;
        runStateMachine();
        return;
    }
    std::vector<DNSServiceInfo> records(services, services + count);
    // Lower priority values are tried first and equal ones keep the order of the answer: with
    // priorities 20, 10, 10 the second record leads, then the third, then the first.
    std::stable_sort(records.begin(), records.end(),
                     [](const DNSServiceInfo& a, const DNSServiceInfo& b) { return a.priority < b.priority; });
    for (const DNSServiceInfo& record : records) addServer(record.target, record.address, record.port, record.priority);
    resolveProxy();
}

// Called from inside the handler. Running the machine here would let clearConnection() destroy
// that handler during its own call, so the step is left to the dispatcher.
void KOLPSSLClient::terminated(AAPIConnHandler*) {
    mTerminated = true;
    ServiceDispatcher::instance()->execLater(&mDeferredRun);
}

void KOLPSSLClient::ProxyDnsResolveDone(bool resolved) {
    if (!resolved) {
        mResolveFailed = true;
        mProxyFailed = true;
        DlogFunc(DLOG_ERROR, "Cannot resolve proxy address: %s\n", mProxy ? mProxy->getName().c_str() : "");
        // Moved aside rather than destroyed, since the proxy's own call may still be on the stack;
        // resolveProxy() frees it later. The name is logged first, as mProxy is null afterwards.
        mRetiredProxy = std::move(mProxy);
    }
    runStateMachine();
}

void KOLPSSLClient::resolveProxy() {
    mRetiredProxy.reset();
    mProxy.reset();
    try {
        mProxy = ProxyFactory::newProxy(database(), "", 0);
    } catch (const std::exception& e) {
        recordFailure(e.what(), Level_TLSConnected);
        report(Event_Failed, mFailureText);
        return;
    }
    if (!mProxy) {
        runStateMachine();
        return;
    }
    mProxyFailed = false;
    mProxy->resolveDnsName(this);
}

// With a proxy, the TCP connection is only half of this stage: the proxy must also open the way to
// the front server before mConnectSucceeded is set. mProxyFailed decides which failure text
// ConnectFail records.
void KOLPSSLClient::connectDone(int rc) {
    if (rc != NB_CONNECT_OK) {
        if (mProxy) mProxyFailed = true;
        mConnectFailed = true;
    } else if (!mProxy) {
        mConnectSucceeded = true;
    } else {
        const Server& server = mServerList.front();
        mProxyFailed = false;
        if (mProxy->connect(mSSLSocket.get(), &server.mAddress, portOf(server.mAddress))) {
            mConnectSucceeded = true;
        } else {
            mProxyFailed = true;
            DlogFunc(DLOG_ERROR, "Cannot connect to proxy: %s\n", "Connection failed on HTTP CONNECT request");
            mConnectFailed = true;
        }
    }
    runStateMachine();
}

void KOLPSSLClient::handshakeDone(int rc) {
    if (rc != NB_CONNECT_OK)
        mConnectFailed = true;
    else
        mConnectSucceeded = true;
    runStateMachine();
}

void KOLPSSLClient::cancelNotifications() {
    NonBlockingConnector::cancelNotify(mConnectNotifyHandle);
    mConnectNotifyHandle = nullptr;
    NonBlockingSSLConnector::cancelNotify(mSSLConnectNotifyHandle);
    mSSLConnectNotifyHandle = nullptr;
    if (isInService()) cancel();
}

void KOLPSSLClient::clearConnection() {
    mConnHandler.reset();
    mTransmitter.reset();
    mReceiver.reset();
    mOutput.reset();
    mInput.reset();
    mSSLSocket.reset();
}

// The text is dropped only when the run gets further than before, because it then describes a
// stage already passed.
void KOLPSSLClient::raiseLevel(ProcessLevel level) {
    if (mSuccessLevel >= level) return;
    mSuccessLevel = level;
    mFailureText.clear();
}

// level is the stage the attempt failed to reach. A failure short of what an earlier address
// achieved is ignored; one at an equal level replaces the text, so the latest of equals is
// reported.
void KOLPSSLClient::recordFailure(const std::string& text, ProcessLevel level) {
    if (level >= mSuccessLevel) mFailureText = text;
}

// The callback may call restart(), stop() or tryNextAddress(), but must not destroy the client:
// the machine may still be running and uses the members afterwards.
void KOLPSSLClient::report(Event event, const std::string& text) {
    if (mCallback) mCallback->clientUpdate(this, event, text);
}

// port is in host order and replaces the one inside address. It is written into the stored copy,
// so the caller's address stays as it was.
void KOLPSSLClient::addServer(const std::string& name, const sockaddr_storage& address, unsigned short port,
                              int priority) {
    Server server{name, address, priority};
    rs_set_port(htons(port), reinterpret_cast<sockaddr*>(&server.mAddress));
    mServerList.push_back(server);
}

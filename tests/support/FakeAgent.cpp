/*
 * Plays the agent for a test: it listens on a unix socket and, if asked, on a loopback web port,
 * and answers requests from scripts or a few built-in replies. Both entrances end at one route
 * map, whose factory makes a ScriptedResponder per request; that collects the body, picks an
 * answer, records the request and then answers, waits, holds or hangs up. Connections and
 * responders live on the dispatcher's loop thread, which the constructor starts last and the
 * destructor joins before it frees anything. The test's thread reaches scripts, events and
 * recorded requests under mMutex, and wakes the loop with deferred commands.
 */
#include "tests/support/FakeAgent.h"

#include "common/AAPITypes.h"
#include "common/SocketHelpers.h"
#include "common/uskb.h"
#include "db/DataSet.h"
#include "HTTPServer/HTTPConnHandler.h"
#include "HTTPServer/HTTPConnectionCallback.h"
#include "HTTPServer/HTTPRequest.h"
#include "HTTPServer/HTTPStaticFileFactory.h"
#include "HTTPServer/HTTP_RESTFactory.h"
#include "common/IPAddress.h"
#include "libaapi/AAPIConnHandler.h"
#include "libaapi/AAPIConnWire.h"
#include "libaapi/AAPIConnectionCallback.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISResponder.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISessionAccess.h"
#include "libaapi/AAPISSessionManager.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/AAPISessionID.h"
#include "libaapi/AsyncPDURcvr.h"
#include "libaapi/AsyncStrmPDURcvr.h"
#include "libaapi/AsyncStrmPDUXmitter.h"
#include "libagent/AsyncStream.h"
#include "libagent/EventHandler.h"
#include "libagent/GenericCommand.h"
#include "libagent/ServiceDispatcher.h"
#include "libagent/Timer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <stdexcept>

namespace {

// Large enough for the benchmark's bodies.
constexpr long long kBodyLimit = 64LL << 20;

// Indexed by the numeric method value, so the table must keep the order of those values. Anything
// outside 0 to 3 gives "?", since this only feeds the text of the "no script" answer.
const char* methodName(int method) {
    static const char* const names[] = {"GET", "PUT", "DELETE", "POST"};
    return method >= 0 && method < 4 ? names[method] : "?";
}

// The "name" attribute of the object in a POST body. A body that is not XML, or not an object,
// gives an empty name, which nextAnswer looks up as a script for the path alone.
std::string commandName(const std::string& body) {
    try {
        DataSet command = DataSet::fromXML(body);
        if (command == DataSet::NullDataSet || !command.isType(DataSet::OBJ)) return std::string();
        return command.getAttributeNoThrow("name").value("");
    } catch (const std::exception&) {
        return std::string();
    }
}

// Passes frames through and notes the type of each request header, which
// the connection handler does not keep.
class RecordingReceiver : public AsyncPDURcvr {
public:
    explicit RecordingReceiver(AsyncIStream* stream) : mInner(stream) {}
    // The frame goes on unchanged. Its type is read from the first two bytes, so a shorter frame
    // is passed on without being looked at.
    int readPDU(uskb*& pdu, int& blockingService) override {
        int rc = mInner.readPDU(pdu, blockingService);
        if (rc == 1 && pdu && pdu->length() >= 2) {
            unsigned type = AAPIConnWire::getU16(reinterpret_cast<const unsigned char*>(pdu->data()));
            if (type == AAPI_REQ_HDR || type == AAPI_REQ_HDR_UNVOUCHED) mHeaderTypes.push_back(type);
        }
        return rc;
    }
    int getFD() override { return mInner.getFD(); }
    void setEventState(bool on) override { mInner.setEventState(on); }
    // Types leave in the order their headers arrived, so each request must take exactly one or
    // later requests on this connection get the wrong type. An empty queue falls back to the plain
    // request header.
    unsigned takeHeaderType() {
        if (mHeaderTypes.empty()) return AAPI_REQ_HDR;
        unsigned type = mHeaderTypes.front();
        mHeaderTypes.pop_front();
        return type;
    }

private:
    AsyncStrmPDURcvr mInner;
    std::deque<unsigned> mHeaderTypes;
};

// Members are built in the order declared: the receiver and transmitter keep pointers to the
// streams and the handler to both, so the streams must stay first and the handler last.
struct Connection {
    Connection(int descriptor, int ordinal, AAPISResponseMap* map)
        : fd(descriptor),
          number(ordinal),
          input(descriptor),
          output(descriptor),
          receiver(&input),
          transmitter(&output),
          handler(new AAPIConnHandler(&receiver, &transmitter, map, "fake-agent")) {}
    ~Connection() {
        // The handler still works through the streams and the descriptor, so it goes before the
        // descriptor is closed.
        handler.reset();
        close(fd);
    }
    int fd;
    // Counts from 1 in the order of acceptance; 0 in a recorded request stands for the web side.
    int number;
    AsyncFDIStream input;
    AsyncFDOStream output;
    RecordingReceiver receiver;
    AsyncStrmPDUXmitter transmitter;
    std::unique_ptr<AAPIConnHandler> handler;
};

using HeaderMap = std::map<std::string, std::string, case_insensitive_less>;

// Passes the web side's bytes through and puts the headers of each request
// head into lastHead, skipping the bodies by their length. The connection
// dispatches a request in the same pass that read its head, so the last
// head read is the one of the request being dispatched.
class HeadRecorder : public AsyncIStream {
public:
    HeadRecorder(int fd, HeaderMap* lastHead) : mInner(fd), mLastHead(lastHead) {}
    // Only the bytes really received are copied to mPending; the caller's buffer and the result
    // stay as the inner stream left them.
    int read(void* buf, unsigned size, int& waitFor) override {
        int got = mInner.read(buf, size, waitFor);
        if (got > 0) {
            mPending.append(static_cast<const char*>(buf), static_cast<size_t>(got));
            takeHeads();
        }
        return got;
    }
    int getFD() override { return mInner.getFD(); }

private:
    // Works on whatever has arrived so far and keeps its place between reads. With 10 body bytes
    // due and 4 pending, it drops the 4, leaves mBodyLeft at 6 and returns; the next read goes on
    // from there. Once the body is through, it loops, as one read may hold several heads.
    void takeHeads() {
        for (;;) {
            size_t skip = std::min<size_t>(mBodyLeft, mPending.size());
            mPending.erase(0, skip);
            mBodyLeft -= skip;
            if (mBodyLeft > 0) return;
            long end = HTTPRequest::findHeadEnd(mPending.data(), mPending.size());
            if (end < 0) return;
            HeaderMap headers;
            // The first line break ends the request line, which is therefore never taken for a
            // header. In "GET / HTTP/1.1\r\nHost: a\r\n\r\n" line starts at 14, Host is read from
            // 16, and the next break, at 23, is the head's end and stops the loop.
            size_t line = mPending.find("\r\n");
            while (line < static_cast<size_t>(end)) {
                size_t next = mPending.find("\r\n", line + 2);
                std::string text = mPending.substr(line + 2, next - line - 2);
                size_t colon = text.find(':');
                if (colon != std::string::npos) {
                    size_t from = text.find_first_not_of(' ', colon + 1);
                    // A header that comes twice keeps its last value, and one with nothing but
                    // spaces after the colon is stored as empty.
                    headers[text.substr(0, colon)] = from == std::string::npos ? std::string() : text.substr(from);
                }
                line = next;
            }
            auto length = headers.find("Content-Length");
            // A head without Content-Length counts as having no body, so the next byte is read as
            // the start of another head.
            mBodyLeft = length == headers.end() ? 0 : std::stoull(length->second);
            *mLastHead = std::move(headers);
            // The 4 bytes are the two line breaks that close the head; what follows is body or the
            // next request.
            mPending.erase(0, static_cast<size_t>(end) + 4);
        }
    }

    AsyncFDIStream mInner;
    std::string mPending;
    unsigned long long mBodyLeft = 0;
    // Belongs to the Impl and is shared by its web connections; each complete head replaces the
    // one before.
    HeaderMap* mLastHead;
};

// Same rule as for Connection: the handler uses the streams and the descriptor, so it is built
// last and dropped first.
struct WebConnection {
    WebConnection(int descriptor, AAPISResponseMap* map, HeaderMap* lastHead)
        : fd(descriptor),
          input(descriptor, lastHead),
          output(descriptor),
          handler(new HTTPConnHandler(ServiceDispatcher::instance(), &input, &output, map)) {}
    ~WebConnection() {
        handler.reset();
        close(fd);
    }
    int fd;
    HeadRecorder input;
    AsyncFDOStream output;
    std::unique_ptr<HTTPConnHandler> handler;
};

// The web side's sessions: opaque fake pointers, each a GUI session, so the
// web server asks for the token on their POSTs.
class FakeSessions : public AAPISSessionManager, public AAPISessionAccess {
public:
    void logout(NASSession*) override {}
    // Null for an id that was never given out or was cleared. The lock is needed because the
    // test's thread may clear the sessions while the loop looks one up.
    NASSession* getSession(const AAPISessionID& id) override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mSessions.find(id);
        return it == mSessions.end() ? nullptr : it->second;
    }
    NASSession* getFirstSession(void**) override { return nullptr; }
    NASSession* getNextSession(void**) override { return nullptr; }
    void deleteSessionCursor(void*) override {}

    int sessionSource(NASSession*) override { return kGUISessionSource; }
    // The tray under test is the only client.
    bool presentableBy(NASSession*, const PeerIdentity&) override { return true; }
    void setRequestConnection(NASSession*, AAPIConnHandler*) override {}
    void auditCommandFailure(const AAPIRequest&, const std::string&) override {}

    // existing when it is live, else a new id.
    std::string keepOrCreate(const std::string& existing) {
        std::lock_guard<std::mutex> lock(mMutex);
        AAPISessionID id;
        if (!existing.empty() && id.fromStr(existing) && mSessions.count(id)) return existing;
        id = AAPISessionID::generate();
        // The value is only a token that must not be null, because getSession reports an unknown
        // id as null. There is no object behind it, so nothing may dereference it.
        mSessions[id] = reinterpret_cast<NASSession*>(static_cast<uintptr_t>(0x1000 + mSessions.size()));
        return id.toStr();
    }
    // Ids given out earlier are unknown from here on, so keepOrCreate answers an old one with a
    // new id.
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mSessions.clear();
    }

private:
    std::mutex mMutex;
    std::map<AAPISessionID, NASSession*> mSessions;
};

// Has to be run by the loop itself: posted through execLater, it clears the flag between other
// work and Run can return.
class StopLoop : public GenericCommand {
public:
    void operator()() override { ServiceDispatcher::instance()->mRun = false; }
};

// Runs a function of the loop thread when posted.
class Deferred : public GenericCommand {
public:
    explicit Deferred(std::function<void()> work) : mWork(std::move(work)) {}
    void operator()() override { mWork(); }

private:
    std::function<void()> mWork;
};

// Declared ahead because Impl queues pointers to responders, while the responder's own code needs
// the complete Impl.
class ScriptedResponder;

}  // namespace

// One object with three roles: event handler of the unix listening socket, callback of both kinds
// of connection, and the deferred command that clears ended ones away.
class FakeAgent::Impl : public EventHandler,
                        public AAPIConnectionCallback,
                        public HTTPConnectionCallback,
                        public GenericCommand {
public:
    Impl(FakeAgent* owner, int listenFd);
    ~Impl() override;

    // A new connection.
    void handleEvents() override;
    // Only posts the clean-up. Removing the connection here would destroy the handler that is
    // making this call.
    void terminated(AAPIConnHandler*) override { ServiceDispatcher::instance()->execLater(this); }
    void idle(HTTPConnHandler*) override {}
    void terminated(HTTPConnHandler*) override { ServiceDispatcher::instance()->execLater(this); }
    // Deferred clean-up of ended connections.
    void operator()() override;

    void startWeb(const std::string& pageFolder);
    void acceptWeb();

    // Null for a request from the web side, whose connection is kept in another list;
    // ScriptFactory tells the two sides apart by this.
    Connection* find(AAPIConnHandler* handler) {
        for (auto& connection : mConnections)
            if (connection->handler.get() == handler) return connection.get();
        return nullptr;
    }
    HeaderMap takeLastHead() { return std::move(mLastHead); }

    // Held "consumeEvent" answers, oldest first (loop thread).
    void hold(ScriptedResponder* consumer);
    void release(ScriptedResponder* consumer);
    void deliverEvents();

    FakeAgentAnswer nextAnswer(int method, const std::string& path, const std::string& command) {
        return mOwner->nextAnswer(method, path, command);
    }
    void record(FakeAgentRequest request) { mOwner->record(std::move(request)); }
    FakeAgent::BuiltIn builtInAnswer(int method, const std::string& path, const std::string& command,
                                     const std::string& body, FakeAgentAnswer& answer) {
        return mOwner->builtInAnswer(method, path, command, body, answer);
    }

    FakeAgent* mOwner;
    AAPISResponseMap mMap;
    std::list<std::unique_ptr<Connection>> mConnections;
    FakeSessions mSessions;
    AAPISResponseMap mWebMap;
    std::list<std::unique_ptr<WebConnection>> mWebConnections;
    HeaderMap mLastHead;
    // Not owned. A responder that is aborted takes itself out through release, so no pointer here
    // outlives its request.
    std::deque<ScriptedResponder*> mConsumers;
    // Lets pushEvent, called on the test's thread, have the events handed out on the loop thread,
    // where mConsumers may be touched without a lock.
    Deferred mDelivery{[this] { deliverEvents(); }};

    class WebListener : public EventHandler {
    public:
        explicit WebListener(Impl* owner) : EventHandler(EVENT_SEMANTICS_DEFAULT, "fake-agent-web"), mOwner(owner) {}
        void handleEvents() override { mOwner->acceptWeb(); }

    private:
        Impl* mOwner;
    };
    std::unique_ptr<WebListener> mWebListener;
};

namespace {

class ScriptedResponder : public AAPISResponder {
public:
    ScriptedResponder(FakeAgent::Impl* agent, unsigned frameType, int connection, HeaderMap headers)
        : mAgent(agent), mFrameType(frameType), mConnection(connection), mHeaders(std::move(headers)) {}

    // Takes no arguments because it is also the callback of mDelay; the answer chosen in doEnd
    // waits in mAnswer until then.
    void answer() {
        AAPIResponse response;
        response.mStatus = mAnswer.status;
        AAPISUtil::sendWholeResponse(mChannel, mCurRequest, response, mAnswer.body, "FakeAgent", [] {});
    }
    void answerEvent(const std::string& event) {
        mAnswer = {AAPI_RC_OK, event};
        answer();
    }

protected:
    void doStart() override {}
    void doRcvBody(uskb* piece) override { AAPISUtil::collectBody(mBody, mTooLong, piece, kBodyLimit); }
    void doEnd() override;
    // The request may be waiting on the timer or in the queue of held consumers. Both are undone,
    // whichever applies, so that neither calls a responder whose request is gone.
    void doAbort() override {
        mDelay.kill();
        mAgent->release(this);
    }

private:
    FakeAgent::Impl* mAgent;
    unsigned mFrameType;
    int mConnection;
    HeaderMap mHeaders;
    std::string mBody;
    bool mTooLong = false;
    FakeAgentAnswer mAnswer;
    Timer<ScriptedResponder> mDelay{this, &ScriptedResponder::answer};
};

class ScriptFactory : public AAPISResponderFactory {
public:
    explicit ScriptFactory(FakeAgent::Impl* impl) : mImpl(impl) {}
    // Runs once per request, which keeps the queue of header types in step. A web request gets
    // connection number 0 and the headers of the last head read; one from the unix socket gets its
    // frame type and no headers.
    AAPISResponder* create(AAPIRequest* request, const std::string&) override {
        Connection* connection = mImpl->find(request->mConn);
        unsigned type = connection ? connection->receiver.takeHeaderType() : unsigned{AAPI_REQ_HDR};
        return new ScriptedResponder(mImpl, type, connection ? connection->number : 0,
                                     connection ? HeaderMap() : mImpl->takeLastHead());
    }
    // Requests without a session get through too; doEnd records whether there was one.
    bool needSession() override { return false; }

private:
    FakeAgent::Impl* mImpl;

};

}  // namespace

// Built-in answers are tried first, and a script's answer is used up only when there is none. The
// request is recorded before anything is sent, so a client that has its answer can count on
// finding the request in requests(), and a delayed or held one shows up at once.
void ScriptedResponder::doEnd() {
    const int method = mCurRequest->mMethod;
    const std::string command = method == AAPI_POST ? commandName(mBody) : std::string();
    const FakeAgent::BuiltIn builtIn = mAgent->builtInAnswer(method, mCurRequest->mURI, command, mBody, mAnswer);
    if (builtIn == FakeAgent::BuiltIn::None) mAnswer = mAgent->nextAnswer(method, mCurRequest->mURI, command);
    FakeAgentRequest request;
    request.method = method;
    request.path = mCurRequest->mURI;
    request.frameType = mFrameType;
    request.seq = static_cast<unsigned>(mCurRequest->mSeq);
    request.body = mBody;
    request.connection = mConnection;
    request.web = mConnection == 0;
    request.inSession = mCurRequest->mSession != nullptr;
    request.headers = mHeaders;
    mAgent->record(std::move(request));
    // A held request has no answer yet, so it is sorted out before mAnswer is looked at. hold may
    // answer straight away if an event is waiting, hence nothing follows it. Closing unanswered
    // wins over a delay.
    if (builtIn == FakeAgent::BuiltIn::Held)
        mAgent->hold(this);
    else if (mAnswer.closeUnanswered)
        mCurRequest->mConn->stop();
    else if (mAnswer.delaySeconds > 0)
        mDelay.set(mAnswer.delaySeconds);
    else
        answer();
}

// Takes over listenFd, which the destructor closes. The loop over methods relies on their values
// running without a gap from GET to POST.
FakeAgent::Impl::Impl(FakeAgent* owner, int listenFd) : EventHandler(EVENT_SEMANTICS_DEFAULT, "fake-agent"), mOwner(owner) {
    setSocket(listenFd);
    setSelectType(1);
    for (int method = AAPI_GET; method <= AAPI_POST; ++method)
        mMap.addFactory(static_cast<eAAPIMethod>(method), "/", new ScriptFactory(this));
}

// Must run after the loop thread has ended, as the lists are touched without a lock. Sockets are
// unregistered before they are closed, and commands still posted are cancelled because the
// dispatcher outlives this object.
FakeAgent::Impl::~Impl() {
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    if (mWebListener) {
        dispatcher->unregisterSocketHandler(mWebListener.get());
        close(mWebListener->getSocket());
    }
    mWebConnections.clear();
    // Uninstalls only its own sessions, so that access installed by someone else since then stays
    // in place.
    if (AAPISessionAccess::installed() == &mSessions) AAPISessionAccess::install(nullptr);
    dispatcher->unregisterSocketHandler(this);
    dispatcher->cancelDeferred(this);
    dispatcher->cancelDeferred(&mDelivery);
    mConnections.clear();
    close(getSocket());
}

// Runs in the FakeAgent constructor before the loop thread starts, so it may set mWebPort without
// a lock. The REST routes lead into mMap, so web requests meet the same scripts as those from the
// unix socket.
void FakeAgent::Impl::startWeb(const std::string& pageFolder) {
    // The later route wins: the pages go first.
    if (!pageFolder.empty()) mWebMap.addFactory(AAPI_GET, "/admingui/", new HTTPStaticFileFactory(pageFolder, nullptr, 0));
    for (int method = AAPI_GET; method <= AAPI_POST; ++method)
        mWebMap.addFactory(static_cast<eAAPIMethod>(method), "/admingui/api/", new HTTP_RESTFactory(&mMap, ""));
    AAPISessionAccess::install(&mSessions);
    IPAddress loopback("127.0.0.1", AF_INET);
    int fd = rs_create_and_bind(SOCK_STREAM, 0, 0, reinterpret_cast<sockaddr*>(loopback.SockAddr()));
    sockaddr_storage local{};
    // A failed bind gives flags of -1, so the check below stops at its first term and never calls
    // anything on a bad descriptor.
    int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0 || getSockName(fd, &local) != 0 || listen(fd, 64) != 0 ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        // mWebListener is not set yet, so the Impl destructor would not close this descriptor.
        if (fd >= 0) close(fd);
        throw std::runtime_error("FakeAgent: cannot listen on a loopback port");
    }
    // The port actually bound, read back from the socket and turned into host byte order for the
    // test and the status report.
    mOwner->mWebPort = ntohs(rs_get_port(reinterpret_cast<const sockaddr*>(&local)));
    mWebListener = std::make_unique<WebListener>(this);
    mWebListener->setSocket(fd);
    mWebListener->setSelectType(1);
    ServiceDispatcher::instance()->registerSocketHandler(mWebListener.get());
}

// One loop thread serves every connection, so a descriptor that cannot be made non-blocking is
// dropped rather than allowed to stall the rest.
void FakeAgent::Impl::acceptWeb() {
    int fd = rs_accept(mWebListener->getSocket(), nullptr);
    if (fd < 0) return;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        return;
    }
    mWebConnections.push_back(std::make_unique<WebConnection>(fd, &mWebMap, &mLastHead));
    HTTPConnHandler* handler = mWebConnections.back()->handler.get();
    // Callback, sessions and peer are set before start, so the handler has them from its first
    // request.
    handler->setCallback(this);
    handler->setSessionManager(&mSessions);
    handler->setPeer(HTTPPeer::fromSocket(fd));
    handler->start();
}

// Events may have been pushed before anyone asked, so a new consumer is matched against them at
// once.
void FakeAgent::Impl::hold(ScriptedResponder* consumer) {
    mConsumers.push_back(consumer);
    deliverEvents();
}

// Also called for responders that were never held; removing one that is not in the queue changes
// nothing.
void FakeAgent::Impl::release(ScriptedResponder* consumer) {
    mConsumers.erase(std::remove(mConsumers.begin(), mConsumers.end(), consumer), mConsumers.end());
    mOwner->setHeldConsumers(mConsumers.size());
}

// Pairs the oldest event with the oldest consumer until one side runs out. With two consumers and
// three events, both are answered and the third event waits for the next hold. Consumers are
// checked first, because takeEvent removes the event and it would be lost without a taker.
void FakeAgent::Impl::deliverEvents() {
    std::string event;
    while (!mConsumers.empty() && mOwner->takeEvent(event)) {
        ScriptedResponder* consumer = mConsumers.front();
        // Taken out before it is answered, so the queue never holds a responder whose request is
        // already finished.
        mConsumers.pop_front();
        consumer->answerEvent(event);
    }
    mOwner->setHeldConsumers(mConsumers.size());
}

void FakeAgent::Impl::handleEvents() {
    int fd = rs_accept(getSocket(), nullptr);
    if (fd < 0) return;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        return;
    }
    int number;
    {
        // connectionsAccepted reads this counter from the test's thread, hence the lock. Counting
        // up first makes the first connection number 1.
        std::lock_guard<std::mutex> lock(mOwner->mMutex);
        number = ++mOwner->mAccepted;
    }
    mConnections.push_back(std::make_unique<Connection>(fd, number, &mMap));
    AAPIConnHandler* handler = mConnections.back()->handler.get();
    handler->setCallback(this);
    handler->start();
}

// Runs from the dispatcher after the callbacks that posted it, when the ended handlers can be
// destroyed.
void FakeAgent::Impl::operator()() {
    mConnections.remove_if([](const std::unique_ptr<Connection>& c) { return c->handler->isTerminated(); });
    mWebConnections.remove_if([](const std::unique_ptr<WebConnection>& c) { return c->handler->isTerminated(); });
}

// The socket is listening and the default replies are in place before the loop thread starts, so a
// client may connect as soon as the constructor returns. Failures throw before that thread exists.
FakeAgent::FakeAgent(const std::string& socketPath, bool webSide, const std::string& pageFolder)
    : mSocketPath(socketPath) {
    // Its answers go through the agent's own streams, which count on SIGPIPE
    // being ignored as the agent does; a client killed mid-answer must not end the test.
    signal(SIGPIPE, SIG_IGN);
    int fd = rs_create_and_bind_unix(SOCK_STREAM, socketPath.c_str());
    if (fd < 0) throw std::runtime_error("FakeAgent: cannot bind " + socketPath);
    int flags = fcntl(fd, F_GETFL);
    if (listen(fd, 64) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        throw std::runtime_error("FakeAgent: cannot listen on " + socketPath);
    }
    mImpl = std::make_unique<Impl>(this, fd);
    if (webSide) mImpl->startWeb(pageFolder);
    DataSet report(DataSet::OBJ, "UIStatusReport");
    // Tells the client where the web side is; the text is empty when there is none.
    report.set("httpSrvPort", DataSet(webSide ? std::to_string(mWebPort).c_str() : ""));
    mStatusReport = DataSet::toXML(report);
    DataSet startup(DataSet::OBJ);
    startup.set("legalInfoUrl", DataSet(""));
    startup.set("onlineHelpUrl", DataSet(""));
    startup.set("user", DataSet("root"));
    startup.set("isAdmin", DataSet(true));
    startup.set("signedIn", DataSet(false));
    startup.set("skipPcReplacement", DataSet(false));
    startup.set("constantServer", DataSet(""));
    startup.set("cloudSyncOpenFolderPath", DataSet(""));
    mStartupInfo = DataSet::toXML(startup);
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    // The dispatcher is shared by the whole process, and the StopLoop of an earlier FakeAgent left
    // this flag false.
    dispatcher->mRun = true;
    dispatcher->registerSocketHandler(mImpl.get());
    mLoop = std::thread([dispatcher] { dispatcher->Run(); });
}

void FakeAgent::expireSessions() { mImpl->mSessions.clear(); }

// Looks for this exact command only. A script for the path alone does not count, so it leaves the
// built-in answers in force.
bool FakeAgent::scripted(int method, const std::string& path, const std::string& command) const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mScripts.count({method, path, command}) > 0;
}

// Answered means answer is filled in, Held that the request waits for an event, and None that the
// scripts decide. A test replaces a built-in reply by scripting that very command.
FakeAgent::BuiltIn FakeAgent::builtInAnswer(int method, const std::string& path, const std::string& command,
                                            const std::string& body, FakeAgentAnswer& answer) {
    // scripted takes and releases mMutex itself, so it must be called before the lock further
    // down; the mutex is not recursive.
    if (method != AAPI_POST || command.empty() || scripted(method, path, command)) return BuiltIn::None;
    if (path == "/status/device" && command == "genGUISession") {
        std::string existing;
        // Missing or unreadable parameters leave existing empty, which makes keepOrCreate start a
        // new session.
        try {
            DataSet params = DataSet::fromXML(body).getAttributeNoThrow("params");
            if (params != DataSet::NullDataSet) params.getOptionalStringVal("existingSession", existing);
        } catch (const std::exception&) {
        }
        answer = {AAPI_RC_OK, DataSet::toXML(DataSet(mImpl->mSessions.keepOrCreate(existing).c_str()))};
        return BuiltIn::Answered;
    }
    if (path == "/status/uiStatusReport" && (command == "statusReport" || command == "getStartupInfo")) {
        std::lock_guard<std::mutex> lock(mMutex);
        answer = {AAPI_RC_OK, command == "statusReport" ? mStatusReport : mStartupInfo};
        return BuiltIn::Answered;
    }
    if (path == "/status/serverEvents") {
        if (command == "consumeEvent") return BuiltIn::Held;
        if (command == "registerEvent" || command == "unregisterEvent") {
            answer = {AAPI_RC_OK, std::string()};
            return BuiltIn::Answered;
        }
    }
    return BuiltIn::None;
}

void FakeAgent::setStatusReport(const std::string& xml) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStatusReport = xml;
}

void FakeAgent::setStartupInfo(const std::string& xml) {
    std::lock_guard<std::mutex> lock(mMutex);
    mStartupInfo = xml;
}

// An event without a consumer stays queued for the next one. The lock ends before the delivery is
// posted, since deliverEvents takes the same mutex through takeEvent.
void FakeAgent::pushEvent(const std::string& xml) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(xml);
    }
    ServiceDispatcher::instance()->execLater(&mImpl->mDelivery);
}

bool FakeAgent::takeEvent(std::string& xml) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEvents.empty()) return false;
    xml = std::move(mEvents.front());
    mEvents.pop_front();
    return true;
}

// Shares mRecorded with record; a waiter woken by the other's change just checks its own condition
// again.
void FakeAgent::setHeldConsumers(size_t n) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeldConsumers = n;
    }
    mRecorded.notify_all();
}

// Lets a test make sure that a client is already waiting before it pushes an event. True once at
// least n are held, false when the time runs out.
bool FakeAgent::waitForHeldConsumers(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mRecorded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mHeldConsumers >= n; });
}

// The order matters: the loop is told to stop, joined, and only then is Impl destroyed, as that
// thread uses it without a lock. stop lives on this stack, so it has to stay valid until the join,
// and the cancel makes sure the dispatcher keeps no pointer to it.
FakeAgent::~FakeAgent() {
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    StopLoop stop;
    dispatcher->execLater(&stop);
    mLoop.join();
    dispatcher->cancelDeferred(&stop);
    mImpl.reset();
    unlink(mSocketPath.c_str());
}

// Replaces what was scripted for the same method, path and command, including answers not yet
// used. An empty list makes the route answer "not found", and for a named command it still
// switches the built-in reply off.
void FakeAgent::script(int method, const std::string& path, std::vector<FakeAgentAnswer> answers,
                       const std::string& command) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts[{method, path, command}] = std::move(answers);
}

// The script for the exact command comes first, then the one for the path without a command. If
// neither exists the client gets a "not found" that names the request, so a gap in a test's script
// is easy to spot.
FakeAgentAnswer FakeAgent::nextAnswer(int method, const std::string& path, const std::string& command) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto route = mScripts.find({method, path, command});
    if (route == mScripts.end()) route = mScripts.find({method, path, std::string()});
    if (route == mScripts.end() || route->second.empty()) {
        std::string what = std::string(methodName(method)) + " " + path;
        if (!command.empty()) what += " " + command;
        return {AAPI_RC_NOT_FOUND, AAPISUtil::createRcResponse(AAPI_RC_NOT_FOUND, "FakeAgent has no script for " + what)};
    }
    std::vector<FakeAgentAnswer>& queue = route->second;
    FakeAgentAnswer answer = queue.front();
    // The last answer stays and repeats: a script of A and B gives A, B, B and so on.
    if (queue.size() > 1) queue.erase(queue.begin());
    return answer;
}

void FakeAgent::record(FakeAgentRequest request) {
    request.recorded = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.push_back(std::move(request));
    }
    mRecorded.notify_all();
}

// A copy, so the test can go through it while the loop records more.
std::vector<FakeAgentRequest> FakeAgent::requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

// Counts every request since construction, not those since the last call, so a test that waits
// twice must raise n.
bool FakeAgent::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mRecorded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mRequests.size() >= n; });
}

// Counts the unix socket's connections only; acceptWeb leaves the counter alone.
int FakeAgent::connectionsAccepted() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

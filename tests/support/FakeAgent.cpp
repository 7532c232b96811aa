#include "tests/support/FakeAgent.h"

#include "common/AAPITypes.h"
#include "common/SocketHelpers.h"
#include "common/uskb.h"
#include "db/DataSet.h"
#include "HTTPServer/HTTPServer.h"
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
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <list>
#include <stdexcept>

namespace {

// Large enough for the benchmark's bodies.
constexpr long long kBodyLimit = 64LL << 20;

const char* methodName(int method) {
    static const char* const names[] = {"GET", "PUT", "DELETE", "POST"};
    return method >= 0 && method < 4 ? names[method] : "?";
}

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
        handler.reset();
        close(fd);
    }
    int fd;
    int number;
    AsyncFDIStream input;
    AsyncFDOStream output;
    RecordingReceiver receiver;
    AsyncStrmPDUXmitter transmitter;
    std::unique_ptr<AAPIConnHandler> handler;
};

// The web side's sessions: opaque fake pointers, each a GUI session, so the
// web server asks for the token on their POSTs.
class FakeSessions : public AAPISSessionManager, public AAPISessionAccess {
public:
    void logout(NASSession*) override {}
    NASSession* getSession(const AAPISessionID& id) override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mSessions.find(id);
        return it == mSessions.end() ? nullptr : it->second;
    }
    NASSession* getFirstSession(void**) override { return nullptr; }
    NASSession* getNextSession(void**) override { return nullptr; }
    void deleteSessionCursor(void*) override {}

    int sessionSource(NASSession*) override { return kGUISessionSource; }
    void setRequestConnection(NASSession*, AAPIConnHandler*) override {}
    void auditCommandFailure(const AAPIRequest&, const std::string&) override {}

    // existing when it is live, else a new id.
    std::string keepOrCreate(const std::string& existing) {
        std::lock_guard<std::mutex> lock(mMutex);
        AAPISessionID id;
        if (!existing.empty() && id.fromStr(existing) && mSessions.count(id)) return existing;
        id = AAPISessionID::generate();
        mSessions[id] = reinterpret_cast<NASSession*>(static_cast<uintptr_t>(0x1000 + mSessions.size()));
        return id.toStr();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mSessions.clear();
    }

private:
    std::mutex mMutex;
    std::map<AAPISessionID, NASSession*> mSessions;
};

class StopLoop : public GenericCommand {
public:
    void operator()() override { ServiceDispatcher::instance()->mRun = false; }
};

}  // namespace

class FakeAgent::Impl : public EventHandler, public AAPIConnectionCallback, public GenericCommand {
public:
    Impl(FakeAgent* owner, int listenFd);
    ~Impl() override;

    // A new connection.
    void handleEvents() override;
    void terminated(AAPIConnHandler*) override { ServiceDispatcher::instance()->execLater(this); }
    // Deferred clean-up of ended connections.
    void operator()() override;

    Connection* find(AAPIConnHandler* handler) {
        for (auto& connection : mConnections)
            if (connection->handler.get() == handler) return connection.get();
        return nullptr;
    }

    FakeAgentAnswer nextAnswer(int method, const std::string& path, const std::string& command) {
        return mOwner->nextAnswer(method, path, command);
    }
    void record(FakeAgentRequest request) { mOwner->record(std::move(request)); }
    bool sessionAnswer(int method, const std::string& path, const std::string& command, const std::string& body,
                       FakeAgentAnswer& answer) {
        return mOwner->sessionAnswer(method, path, command, body, answer);
    }

    FakeAgent* mOwner;
    AAPISResponseMap mMap;
    std::list<std::unique_ptr<Connection>> mConnections;
    FakeSessions mSessions;
    AAPISResponseMap mWebMap;
    std::unique_ptr<HTTPServer> mWeb;
};

namespace {

class ScriptedResponder : public AAPISResponder {
public:
    ScriptedResponder(FakeAgent::Impl* agent, unsigned frameType, int connection)
        : mAgent(agent), mFrameType(frameType), mConnection(connection) {}

    void answer() {
        AAPIResponse response;
        response.mStatus = mAnswer.status;
        AAPISUtil::sendWholeResponse(mChannel, mCurRequest, response, mAnswer.body, "FakeAgent", [] {});
    }

protected:
    void doStart() override {}
    void doRcvBody(uskb* piece) override { AAPISUtil::collectBody(mBody, mTooLong, piece, kBodyLimit); }
    void doEnd() override;
    void doAbort() override { mDelay.kill(); }

private:
    FakeAgent::Impl* mAgent;
    unsigned mFrameType;
    int mConnection;
    std::string mBody;
    bool mTooLong = false;
    FakeAgentAnswer mAnswer;
    Timer<ScriptedResponder> mDelay{this, &ScriptedResponder::answer};
};

class ScriptFactory : public AAPISResponderFactory {
public:
    explicit ScriptFactory(FakeAgent::Impl* impl) : mImpl(impl) {}
    AAPISResponder* create(AAPIRequest* request, const std::string&) override {
        Connection* connection = mImpl->find(request->mConn);
        unsigned type = connection ? connection->receiver.takeHeaderType() : unsigned{AAPI_REQ_HDR};
        return new ScriptedResponder(mImpl, type, connection ? connection->number : 0);
    }
    bool needSession() override { return false; }

private:
    FakeAgent::Impl* mImpl;

};

}  // namespace

void ScriptedResponder::doEnd() {
    const int method = mCurRequest->mMethod;
    const std::string command = method == AAPI_POST ? commandName(mBody) : std::string();
    if (!mAgent->sessionAnswer(method, mCurRequest->mURI, command, mBody, mAnswer))
        mAnswer = mAgent->nextAnswer(method, mCurRequest->mURI, command);
    FakeAgentRequest request{method, mCurRequest->mURI, mFrameType, static_cast<unsigned>(mCurRequest->mSeq),
                             mBody, mConnection};
    request.web = mConnection == 0;
    request.inSession = mCurRequest->mSession != nullptr;
    mAgent->record(std::move(request));
    if (mAnswer.closeUnanswered)
        mCurRequest->mConn->stop();
    else if (mAnswer.delaySeconds > 0)
        mDelay.set(mAnswer.delaySeconds);
    else
        answer();
}

FakeAgent::Impl::Impl(FakeAgent* owner, int listenFd) : EventHandler(EVENT_SEMANTICS_DEFAULT, "fake-agent"), mOwner(owner) {
    setSocket(listenFd);
    setSelectType(1);
    for (int method = AAPI_GET; method <= AAPI_POST; ++method)
        mMap.addFactory(static_cast<eAAPIMethod>(method), "/", new ScriptFactory(this));
}

FakeAgent::Impl::~Impl() {
    mWeb.reset();
    if (AAPISessionAccess::installed() == &mSessions) AAPISessionAccess::install(nullptr);
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    dispatcher->unregisterSocketHandler(this);
    dispatcher->cancelDeferred(this);
    mConnections.clear();
    close(getSocket());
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
        std::lock_guard<std::mutex> lock(mOwner->mMutex);
        number = ++mOwner->mAccepted;
    }
    mConnections.push_back(std::make_unique<Connection>(fd, number, &mMap));
    AAPIConnHandler* handler = mConnections.back()->handler.get();
    handler->setCallback(this);
    handler->start();
}

void FakeAgent::Impl::operator()() {
    mConnections.remove_if([](const std::unique_ptr<Connection>& c) { return c->handler->isTerminated(); });
}

FakeAgent::FakeAgent(const std::string& socketPath, bool webSide) : mSocketPath(socketPath) {
    int fd = rs_create_and_bind_unix(SOCK_STREAM, socketPath.c_str());
    if (fd < 0) throw std::runtime_error("FakeAgent: cannot bind " + socketPath);
    int flags = fcntl(fd, F_GETFL);
    if (listen(fd, 64) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        close(fd);
        throw std::runtime_error("FakeAgent: cannot listen on " + socketPath);
    }
    mImpl = std::make_unique<Impl>(this, fd);
    if (webSide) {
        for (int method = AAPI_GET; method <= AAPI_POST; ++method)
            mImpl->mWebMap.addFactory(static_cast<eAAPIMethod>(method), "/admingui/api/",
                                      new HTTP_RESTFactory(&mImpl->mMap, ""));
        AAPISessionAccess::install(&mImpl->mSessions);
        mImpl->mWeb = std::make_unique<HTTPServer>();
        mImpl->mWeb->setSessionManager(&mImpl->mSessions);
        mImpl->mWeb->setResponseMap(&mImpl->mWebMap);
        HTTPServer::ListenPort endpoint{0, IPAddress("127.0.0.1", AF_INET), 0};
        mImpl->mWeb->setListenPorts(&endpoint, 1);
        mWebPort = mImpl->mWeb->getLocalPort();
    }
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    dispatcher->mRun = true;
    dispatcher->registerSocketHandler(mImpl.get());
    mLoop = std::thread([dispatcher] { dispatcher->Run(); });
}

void FakeAgent::expireSessions() { mImpl->mSessions.clear(); }

bool FakeAgent::sessionAnswer(int method, const std::string& path, const std::string& command,
                              const std::string& body, FakeAgentAnswer& answer) {
    if (method != AAPI_POST || path != "/status/device" || command != "genGUISession") return false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mScripts.count({method, path, command})) return false;
    }
    std::string existing;
    try {
        DataSet params = DataSet::fromXML(body).getAttributeNoThrow("params");
        if (params != DataSet::NullDataSet) params.getOptionalStringVal("existingSession", existing);
    } catch (const std::exception&) {
    }
    answer = {AAPI_RC_OK, DataSet::toXML(DataSet(mImpl->mSessions.keepOrCreate(existing).c_str()))};
    return true;
}

FakeAgent::~FakeAgent() {
    ServiceDispatcher* dispatcher = ServiceDispatcher::instance();
    StopLoop stop;
    dispatcher->execLater(&stop);
    mLoop.join();
    dispatcher->cancelDeferred(&stop);
    mImpl.reset();
    unlink(mSocketPath.c_str());
}

void FakeAgent::script(int method, const std::string& path, std::vector<FakeAgentAnswer> answers,
                       const std::string& command) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts[{method, path, command}] = std::move(answers);
}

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
    if (queue.size() > 1) queue.erase(queue.begin());
    return answer;
}

void FakeAgent::record(FakeAgentRequest request) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRequests.push_back(std::move(request));
    }
    mRecorded.notify_all();
}

std::vector<FakeAgentRequest> FakeAgent::requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

bool FakeAgent::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mRecorded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mRequests.size() >= n; });
}

int FakeAgent::connectionsAccepted() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

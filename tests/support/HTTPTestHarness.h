#pragma once
// The pieces the HTTP server tests share: the dispatcher on a thread of its
// own, a session table of fake sessions, a small configuration store behind
// stand-in database routes, the agent's normal map over them, and a raw
// client that reads HTTP answers back (Content-Length or chunked).
#include "HTTPServer/HTTPServer.h"
#include "HTTPServer/HTTPStaticFileFactory.h"
#include "HTTPServer/HTTPStaticRules.h"
#include "HTTPServer/HTTP_RESTFactory.h"
#include "common/StringUtils.h"
#include "db/DataSet.h"
#include "libaapi/AAPIRequest.h"
#include "libaapi/AAPIResponse.h"
#include "libaapi/AAPISCommand.h"
#include "libaapi/AAPISResponderFactory.h"
#include "libaapi/AAPISResponseMap.h"
#include "libaapi/AAPISSessionManager.h"
#include "libaapi/AAPISSyncResponder.h"
#include "libaapi/AAPISUtil.h"
#include "libaapi/AAPISessionID.h"
#include "libagent/ServiceDispatcher.h"
#include "tests/support/FnFactory.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// Runs the process's dispatcher on its own thread while alive; everything
// the server owns is touched only there (or before start / after stop).
class LoopThread {
public:
    LoopThread() {
        ServiceDispatcher::instance()->mRun = true;
        mThread = std::thread([] { ServiceDispatcher::instance()->Run(); });
    }
    ~LoopThread() {
        call([] { ServiceDispatcher::instance()->mRun = false; });
        mThread.join();
    }
    // Runs fn on the loop thread and waits for it.
    void call(std::function<void()> fn) {
        struct Cmd : GenericCommand {
            std::function<void()> fn;
            std::promise<void> done;
            void operator()() override {
                fn();
                done.set_value();
            }
        } cmd;
        cmd.fn = std::move(fn);
        std::future<void> done = cmd.done.get_future();
        ServiceDispatcher::instance()->execLater(&cmd);
        done.wait();
    }

private:
    std::thread mThread;
};

// Sessions are opaque to the server; fake pointers name them.
class TestSessionManager : public AAPISSessionManager {
public:
    void logout(NASSession*) override {}
    NASSession* getSession(const AAPISessionID& id) override {
        auto it = sessions.find(id);
        return it == sessions.end() ? nullptr : it->second;
    }
    NASSession* getFirstSession(void**) override { return nullptr; }
    NASSession* getNextSession(void**) override { return nullptr; }
    void deleteSessionCursor(void*) override {}
    std::map<AAPISessionID, NASSession*> sessions;
};

using aapitest::FnFactory;

// A stand-in for the configuration database and its default map: GET
// reads and PUT stores XML at a path, DELETE counts; each needs a session,
// and a request without one is answered 401 "Not logged in". POST
// /test/echo answers its body unchanged and needs no session.
class TestConfig {
public:
    TestConfig() : root(DataSet::OBJ) {
        DataSet details(DataSet::OBJ);
        details.set("softwareVersion", DataSet("6.0.687.2"));
        DataSet http(DataSet::OBJ);
        http.set("port", DataSet(8123));
        DataSet agent(DataSet::OBJ);
        agent.set("details", details);
        agent.set("hostname", DataSet("TEST-HOST"));
        agent.set("httpServer", http);
        DataSet status(DataSet::OBJ);
        status.set("agent", agent);
        DataSet general(DataSet::OBJ, "GenLogConfig");
        general.set("LogKeepPeriod", DataSet(10));
        general.set("minSeverity", DataSet("info"));
        DataSet logging(DataSet::OBJ);
        logging.set("general", general);
        DataSet config(DataSet::OBJ);
        config.set("logging", logging);
        // What the administration page reads besides.
        config.set("agent", DataSet::fromXML("<obj><att id=\"http\"><obj><att id=\"port\"><val>8123</val></att>"
                                             "</obj></att><att id=\"showNotifyOnStart\"><val>false</val></att>"
                                             "<att id=\"showNotifyOnEnd\"><val>true</val></att>"
                                             "<att id=\"showNotifyOnFail\"><val>true</val></att>"
                                             "<att id=\"showNotifyOnSync\"><val>true</val></att>"
                                             "<att id=\"showNotifyOnCompleteConfiguration\"><val>true</val></att>"
                                             "<att id=\"showIconOverlay\"><val>true</val></att></obj>"));
        config.set("gui", DataSet::fromXML("<obj><att id=\"productName\"><val>Acme</val></att>"
                                           "<att id=\"language\"><val>en</val></att></obj>"));
        config.set("network", DataSet::fromXML("<obj><att id=\"proxy\"><obj class=\"ProxySettings\">"
                                               "<att id=\"configurationMode\"><val>none</val></att></obj></att></obj>"));
        config.set("services", DataSet::fromXML("<obj><att id=\"serverName\"><val>portal.test</val></att>"
                                                "<att id=\"user\"><val>alice</val></att></obj>"));
        status.set("services", DataSet::fromXML("<obj><att id=\"ZovraPortal\"><obj><att id=\"connectionState\">"
                                                "<val>Connected</val></att></obj></att></obj>"));
        root.set("proc", DataSet::fromXML("<obj><att id=\"backup\"><obj><att id=\"status\"><obj><att id=\"id\">"
                                          "<val>OK</val></att><att id=\"desc\"><val>Backup is on</val></att></obj>"
                                          "</att><att id=\"backupStatus\"><obj/></att></obj></att></obj>"));
        root.set("currentuser", DataSet::fromXML("<obj><att id=\"username\"><val>alice</val></att></obj>"));
        root.set("status", status);
        root.set("config", config);

        for (int m = 0; m < 4; ++m)
            map.addFactory(static_cast<eAAPIMethod>(m), "/",
                           FnFactory::command(
                               [](const AAPIRequest&, const std::string&, AAPIResponse& resp, std::string& out) {
                                   resp.mStatus = AAPI_RC_UNAUTHORIZED;
                                   out = AAPISUtil::createRcResponse(-1, "Not logged in");
                               },
                               false));
        map.addFactory(AAPI_GET, "/", FnFactory::command([this](const AAPIRequest& r, const std::string&, AAPIResponse& resp,
                                                           std::string& out) { get(r.mURI, resp, out); },
                                                    true));
        map.addFactory(AAPI_PUT, "/", FnFactory::command([this](const AAPIRequest& r, const std::string& body,
                                                           AAPIResponse& resp, std::string& out) {
                           std::lock_guard<std::mutex> lock(mutex);
                           root.set(r.mURI.substr(1).c_str(), DataSet::fromXML(body));
                           ++changes;
                           resp.mStatus = AAPI_RC_OK;
                           out = AAPISUtil::createRcResponse(0, "OK");
                       },
                                                    true));
        for (eAAPIMethod m : {AAPI_DELETE, AAPI_POST})
            map.addFactory(m, "/", FnFactory::command([this](const AAPIRequest&, const std::string&, AAPIResponse& resp,
                                                        std::string& out) {
                               ++changes;
                               resp.mStatus = AAPI_RC_OK;
                               out = AAPISUtil::createRcResponse(0, "OK");
                           },
                                                 true));
        map.addFactory(AAPI_POST, "/test/echo",
                       FnFactory::command(
                           [](const AAPIRequest&, const std::string& body, AAPIResponse& resp, std::string& out) {
                               resp.mStatus = AAPI_RC_OK;
                               resp.mContentType = AAPI_CT_NONE;
                               out = body;
                           },
                           false));
    }

    void get(const std::string& uri, AAPIResponse& resp, std::string& out) {
        std::lock_guard<std::mutex> lock(mutex);
        DataSet value = root.get(uri.substr(1));
        if (value == DataSet::NullDataSet) {
            resp.mStatus = AAPI_RC_NOT_FOUND;
            out = AAPISUtil::createRcResponse(1, "No such element");
            return;
        }
        resp.mStatus = AAPI_RC_OK;
        out = DataSet::toXML(value);
    }

    std::string valueAt(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        return root.get(path).value();
    }

    std::mutex mutex;
    DataSet root;
    AAPISResponseMap map;
    std::atomic<int> changes{0};
};

// The agent's normal map: the web folder on "/" for GET under the normal
// rules, and the REST bridge under "/admingui/api/" for all four methods.
inline void buildNormalMap(AAPISResponseMap& map, const std::string& webRoot, AAPISResponseMap* inner,
                           const HTTPStaticFileFactory::FileHandling* rules = wyx_fh_rules,
                           size_t count = wyx_fh_rules_count) {
    map.addFactory(AAPI_GET, "/", new HTTPStaticFileFactory(webRoot, rules, count));
    for (int m = 0; m < 4; ++m)
        map.addFactory(static_cast<eAAPIMethod>(m), "/admingui/api/", new HTTP_RESTFactory(inner, ""));
}

struct Reply {
    int status = 0;
    std::string head;
    std::map<std::string, std::string, case_insensitive_less> headers;
    std::string body;
    bool chunked = false;
    std::vector<size_t> chunkSizes;
    bool has(const char* name) const { return headers.count(name) > 0; }
    std::string get(const char* name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// Bytes used from the front of data, or 0 when no whole answer is there.
inline size_t parseReply(const std::string& data, Reply& out) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    Reply r;
    r.head = data.substr(0, end);
    std::vector<std::string> lines;
    StringUtils::tokenize(r.head, lines, "\r\n");
    if (lines.empty() || sscanf(lines[0].c_str(), "HTTP/1.%*d %d", &r.status) != 1) return 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = lines[i].substr(0, colon);
        std::string value = StringUtils::trimSpaces(lines[i].substr(colon + 1));
        if (r.headers.count(name))
            r.headers[name] += "\n" + value;
        else
            r.headers[name] = value;
    }
    size_t at = end + 4;
    if (StringUtils::toLower(r.get("Transfer-Encoding")) == "chunked") {
        r.chunked = true;
        for (;;) {
            size_t lineEnd = data.find("\r\n", at);
            if (lineEnd == std::string::npos) return 0;
            size_t size = std::stoul(data.substr(at, lineEnd - at), nullptr, 16);
            at = lineEnd + 2;
            if (size == 0) {
                if (data.size() < at + 2) return 0;
                at += 2;
                break;
            }
            if (data.size() < at + size + 2) return 0;
            r.body += data.substr(at, size);
            r.chunkSizes.push_back(size);
            at += size + 2;
        }
    } else {
        size_t length = r.has("Content-Length") ? std::stoul(r.get("Content-Length")) : 0;
        if (data.size() < at + length) return 0;
        r.body = data.substr(at, length);
        at += length;
    }
    out = r;
    return at;
}

// A blocking loopback client with a receive time-out.
// A TCP socket the kernel records as the user's: a new socket belongs to
// the file-system user of the thread that makes it, which root may set for
// the thread alone.
inline int socketOwnedBy(uid_t owner) {
    const int before = setfsuid(owner);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    setfsuid(static_cast<uid_t>(before));
    return fd;
}

class RawClient {
public:
    // receiveBuffer > 0 caps the socket's receive buffer (and so the window
    // the server may fill) before connecting.
    explicit RawClient(int port, int receiveBuffer = 0, uid_t owner = geteuid()) {
        fd = socketOwnedBy(owner);
        EXPECT_GE(fd, 0);
        timeval tv{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        EXPECT_TRUE(connected);
    }
    ~RawClient() {
        if (fd >= 0) close(fd);
    }
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    // Reads until n answers arrived, the peer closed, or the time ran out.
    std::vector<Reply> replies(size_t n, int timeoutMs = 10000) {
        std::vector<Reply> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            Reply r;
            size_t used;
            while (out.size() < n && (used = parseReply(buffered, r)) > 0) {
                out.push_back(r);
                buffered.erase(0, used);
            }
            if (out.size() >= n || closed || std::chrono::steady_clock::now() > deadline) return out;
            readSome();
        }
    }
    // True once the peer ended the connection within the time.
    bool waitClosed(int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!closed && std::chrono::steady_clock::now() < deadline) readSome();
        return closed;
    }
    void readSome() {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            buffered.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            closed = true;
    }

    int fd = -1;
    bool connected = false;
    bool closed = false;
    std::string buffered;
};

// Runs a program without a shell and answers its standard output.
inline std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
    int local = 0;
    std::string out = StringUtils::execCommand(argv, status ? status : &local);
    return out;
}

// Unpacks the agent's GUI archive into a new webRoot folder.
inline void unpackGui(const std::string& webRoot) {
    ASSERT_EQ(0, mkdir(webRoot.c_str(), 0700));
    int status = -1;
    run({"bsdtar", "-xf", builtPath(ZOVRA_GUI_ZIP), "-C", webRoot}, &status);
    ASSERT_EQ(0, status);
}

// The server with the normal map over webRoot and the stand-in
// configuration, on a loopback port, with one session known; the loop runs
// while the object lives and stops before the server goes.
struct GuiServer {
    explicit GuiServer(const std::string& webRoot) : id(AAPISessionID::generate()) {
        sessions.sessions[id] = reinterpret_cast<NASSession*>(0x1510);
        buildNormalMap(map, webRoot, &config.map);
        server.setSessionManager(&sessions);
        server.setResponseMap(&map);
        HTTPServer::ListenPort endpoint{0, IPAddress("127.0.0.1", AF_INET), 0};
        server.setListenPorts(&endpoint, 1);
        base = "http://127.0.0.1:" + std::to_string(server.getLocalPort());
        loop.emplace();
    }

    TestConfig config;
    TestSessionManager sessions;
    AAPISessionID id;
    AAPISResponseMap map;
    HTTPServer server;
    std::string base;
    std::optional<LoopThread> loop;
};

}  // namespace httptest

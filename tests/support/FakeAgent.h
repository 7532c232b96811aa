#pragma once
// A scriptable stand-in for zovra-agent's local API, for the clients' tests:
// the project's own AAPI server code (connection handler, response map,
// responders) on a unix socket the test names, its main loop on a thread of
// its own. Answers by method and path and, for exec, by the body's command
// name, from per-route queues of answers (the last one repeats); an
// unscripted request gets 404 and an ErrorReport naming it. Records every
// complete request, readable while it runs.
//
// With its web side, it also serves the agent's web server on a loopback
// port (the project's own HTTP connection handler): "/admingui/api/..."
// reaches the same script table, and sessions are its own, so the web
// server's token rule is the real one (a GET naming a live session gets
// "X-ZOVRA-TOKEN"; a POST, PUT or DELETE without it runs outside the
// session, and a foreign Origin is refused); the request
// head's headers go into the record. Given a page folder, the web side
// also serves its files under "/admingui/" as the agent's web server does.
//
// Built-in answers, each unless its route is scripted: "genGUISession" on
// "/status/device" keeps a live id and otherwise makes a new one;
// "statusReport" and "getStartupInfo" on "/status/uiStatusReport" answer
// what the test set; "registerEvent" and "unregisterEvent" on
// "/status/serverEvents" are accepted, and "consumeEvent" there is held
// until the test pushes an event (or stops the fake, which drops it).
//
// One FakeAgent per process at a time (it runs the process's dispatcher).
// Scripts and records may be used from any thread.
#include "common/StringUtils.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

struct FakeAgentAnswer {
    int status = 200;
    std::string body;
    int delaySeconds = 0;          // on the loop's one-second tick
    bool closeUnanswered = false;  // drop the connection instead of answering
};

struct FakeAgentRequest {
    int method;
    std::string path;
    unsigned frameType;  // of the request header: 0 or 13
    unsigned seq;
    std::string body;
    int connection;  // 1 for the first accepted connection, and so on; 0 on the web side
    bool web = false;        // came through the web server
    bool inSession = false;  // ran in a session (the web side's only)
    std::map<std::string, std::string, case_insensitive_less> headers;  // the web side's only
    std::chrono::steady_clock::time_point recorded;  // when the request was complete
};

class FakeAgent {
public:
    // Listens on socketPath (which must not exist) and starts the loop.
    explicit FakeAgent(const std::string& socketPath, bool webSide = false, const std::string& pageFolder = "");
    ~FakeAgent();
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;

    // method: 0 get, 1 set, 2 delete, 3 exec. command: the exec body's
    // "name", empty for any.
    void script(int method, const std::string& path, std::vector<FakeAgentAnswer> answers,
                const std::string& command = "");
    std::vector<FakeAgentRequest> requests() const;
    // Whether n requests have been recorded within the time.
    bool waitForRequests(size_t n, int timeoutMs = 20000) const;
    int connectionsAccepted() const;
    const std::string& socketPath() const { return mSocketPath; }
    // The web side's loopback port; 0 without one.
    int webPort() const { return mWebPort; }
    // Ends every GUI session given out so far.
    void expireSessions();
    // At first a "UIStatusReport" holding only httpSrvPort: the web port,
    // empty without a web side.
    void setStatusReport(const std::string& xml);
    // At first a plain start-up answer of a signed-out root user.
    void setStartupInfo(const std::string& xml);
    // Answers the oldest held "consumeEvent", or the next one to come.
    void pushEvent(const std::string& xml);
    // Whether n "consumeEvent" requests are held within the time.
    bool waitForHeldConsumers(size_t n, int timeoutMs = 20000) const;

    class Impl;
    // How a request met the built-in answers.
    enum class BuiltIn { None, Answered, Held };

private:
    // The loop thread's side; the test thread only posts to it.
    friend class Impl;
    FakeAgentAnswer nextAnswer(int method, const std::string& path, const std::string& command);
    void record(FakeAgentRequest request);
    BuiltIn builtInAnswer(int method, const std::string& path, const std::string& command, const std::string& body,
                          FakeAgentAnswer& answer);
    bool scripted(int method, const std::string& path, const std::string& command) const;
    // The next pushed event, taken; false when none is queued.
    bool takeEvent(std::string& xml);
    void setHeldConsumers(size_t n);

    std::string mSocketPath;
    mutable std::mutex mMutex;
    mutable std::condition_variable mRecorded;
    std::map<std::tuple<int, std::string, std::string>, std::vector<FakeAgentAnswer>> mScripts;
    std::vector<FakeAgentRequest> mRequests;
    int mAccepted = 0;
    int mWebPort = 0;
    std::string mStatusReport;
    std::string mStartupInfo;
    std::deque<std::string> mEvents;
    size_t mHeldConsumers = 0;
    std::unique_ptr<Impl> mImpl;
    std::thread mLoop;
};

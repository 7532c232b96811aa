/*
 * Starts the portal as a Python child process and steers it with JSON commands over a unix socket.
 * The constructor makes certificates, launches the child, waits for its ready line and only then
 * enters the object in a global set of live portals. Most methods build one message, hand it to
 * command() and pick a member from the answer; command() turns transport errors and "not ok"
 * answers into exceptions. The portal's log is read back after each test to find refusals nobody
 * allowed. mLock guards the cached ports, the storage URL and the allowances.
 */
#include "tests/support/TestPortal.h"

#include "common/ScopedFd.h"
#include "common/StringUtils.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/JsonLineChannel.h"
#include "tests/support/SourceTree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#ifndef ZOVRA_PYTHON
#error "ZOVRA_PYTHON names the Python 3 interpreter"
#endif

namespace {

constexpr int kReadySeconds = 120;

// RefusalCheck holds this lock while it talks to the portals, and a destructor must take it to
// leave the set. So a portal cannot go away in the middle of its check.
std::mutex gLiveLock;
std::set<TestPortal*> gLive;

// Checks the refusals of every portal alive when a test ends: a portal
// shared by a suite outlives its tests.
class RefusalCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> guard(gLiveLock);
        for (TestPortal* portal : gLive) portal->checkRefusals();
    }
};

// Values are compared as serialized text, so types must agree: the number 1 does not match the
// string "1". An empty match fits every entry.
bool matches(const JsonValue& entry, const JsonValue::Object& match) {
    for (const auto& member : match)
        if (!entry.has(member.first) || entry[member.first].dump() != member.second.dump()) return false;
    return true;
}

}  // namespace

// mControl is built from mDir, which works because mDir is declared first. mChild is declared
// after both, so the child is gone before the folder is removed.
TestPortal::TestPortal() : mControl(mDir / "control.sock") {
    TestCertificates::run("mkdir -p '" + (mDir / "certs") + "'");
    mCertificates = std::make_unique<TestCertificates>(mDir / "certs");

    ChildProcess::Launch launch;
    launch.argv = {ZOVRA_PYTHON, "-m", "testportal", "--control", mControl, "--dir", mDir.path()};
    launch.setEnv = {{"PYTHONPATH", sourcePath("tests/portal")}, {"PYTHONDONTWRITEBYTECODE", "1"}};
    // Kept in a file so that stderrText() can add the child's own words to later exceptions.
    launch.errorFile = mDir / "portal.stderr";
    launch.endWithParent = true;
    mChild = std::make_unique<ChildProcess>(launch);
    try {
        JsonValue ready = JsonValue::parse(mChild->readLine(kReadySeconds));
        if (!ready["ready"].asBool()) throw std::runtime_error("test portal: not ready");
    } catch (const std::runtime_error& e) {
        // A throwing constructor gets no destructor call, so the child is ended here, before its
        // stderr is read for the message.
        kill();
        throw std::runtime_error("test portal: no ready line: " + std::string(e.what()) + "\n" + stderrText());
    }
    static std::once_flag listening;
    // One listener serves all portals of the process; a second would repeat every check. The
    // googletest listener list owns it and deletes it.
    std::call_once(listening,
                   [] { ::testing::UnitTest::GetInstance()->listeners().Append(new RefusalCheck); });
    // Entering the set is the last step, so a failed start leaves no dangling pointer behind for
    // RefusalCheck.
    std::lock_guard<std::mutex> guard(gLiveLock);
    gLive.insert(this);
}

pid_t TestPortal::pid() const { return mChild->pid(); }

TestPortal::~TestPortal() {
    {
        // Leaving the set comes first, so the listener cannot reach a portal that is being
        // destroyed. The lock is released before the final check, which waits on the control
        // socket.
        std::lock_guard<std::mutex> guard(gLiveLock);
        gLive.erase(this);
    }
    checkRefusals();
}

void TestPortal::allowRefusals(const JsonValue::Object& match) {
    std::lock_guard<std::mutex> guard(mLock);
    mAllowedRefusals.push_back(match);
}

void TestPortal::checkRefusals() {
    // After kill() there is no process left to ask for its log.
    if (!mChild) return;
    std::vector<JsonValue> refusals;
    try {
        refusals = log({{"kind", "refusal"}}, mRefusalsFrom);
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << "test portal: its refusals could not be read: " << e.what();
        return;
    }
    std::vector<JsonValue::Object> allowed;
    {
        std::lock_guard<std::mutex> guard(mLock);
        // The swap takes the allowances and clears them in one step, so they end here whether or
        // not a refusal used them.
        allowed.swap(mAllowedRefusals);
    }
    for (const JsonValue& refusal : refusals) {
        // Moves the start of the next check past this entry, so a refusal is reported once. With
        // refusals at 4 and 9, the value goes to 5 and then 10.
        mRefusalsFrom = refusal["index"].asInt() + 1;
        bool scripted = false;
        // One allowance covers any number of refusals that match it.
        for (const JsonValue::Object& match : allowed) scripted = scripted || matches(refusal, match);
        if (!scripted) ADD_FAILURE() << "the test portal refused a request the test did not script: " << refusal.dump();
    }
}

std::string TestPortal::stderrText() const {
    try {
        return mDir.readFile("portal.stderr");
    } catch (const std::runtime_error&) {
        // This text is only added to another error, so an unreadable file must not replace that
        // error with its own.
        return "";
    }
}

JsonValue TestPortal::command(const JsonValue::Object& message) {
    // Commands that wait carry their own bound; this one only guards against a hung portal.
    double wait = 60;
    auto timeout = message.find("timeout");
    // The command's own timeout is added to the margin: waitFor with its default of 60 gets 120
    // seconds here, so the portal's bound runs out first.
    if (timeout != message.end()) wait += timeout->second.asNumber();
    JsonValue answer;
    try {
        answer = jsonline::command(mControl, message, wait, "test portal");
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(std::string(e.what()) + "\n" + stderrText());
    }
    if (!answer["ok"].asBool())
        throw std::runtime_error("test portal: " + JsonValue(message).dump() + " failed: " + answer["error"].asString());
    return answer;
}

std::string TestPortal::pemFor(Cert cert) {
    TestCertificates::Server server;
    server.subject = "/O=Zovra Portal/OU=Tests/CN=portal.test";
    server.altNames = "DNS:portal.test";
    switch (cert) {
    case Cert::Good: server.name = "good"; break;
    case Cert::SelfSigned:
        server.name = "selfsigned";
        server.issuer = "self";
        break;
    case Cert::Expired:
        server.name = "expired";
        server.startDate = "20200101000000Z";
        server.endDate = "20210101000000Z";
        break;
    case Cert::WrongName:
        server.name = "wrongname";
        server.subject = "/O=Zovra Portal/CN=other.test";
        server.altNames = "DNS:other.test";
        break;
    case Cert::OtherCA:
        server.name = "otherca";
        server.issuer = "ca2";
        break;
    case Cert::OtherCAChain:
        server.name = "othercachain";
        server.issuer = "ca2";
        server.withChain = true;
        break;
    }
    return mCertificates->makeServer(server);
}

int TestPortal::listen(Cert cert) {
    // Held until the port is stored, so two threads asking for the same certificate get one
    // listener. This cannot deadlock, since command() does not take mLock. If a step throws,
    // nothing is cached and the next call starts again.
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mPorts.find(cert);
    if (found != mPorts.end()) return found->second;
    std::string pem = pemFor(cert);
    // The listener's name comes from the enum's value: Good is "cert-0" and Expired is "cert-2".
    int port = command({{"cmd", "listen"}, {"name", "cert-" + std::to_string(int(cert))}, {"pem", pem}})["port"].asInt();
    mPorts[cert] = port;
    return port;
}

std::string TestPortal::storage() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mStorage.empty()) {
        TestCertificates::Server server;
        server.name = "storage";
        const std::string pem = mCertificates->makeServer(server);
        mStorage = command({{"cmd", "storage_listen"}, {"pem", pem}})["base"].asString();
    }
    return mStorage;
}

// Unlike the Cert overload this caches nothing: each call sends a new listen command.
int TestPortal::listen(const std::string& name, const std::string& pem) {
    return command({{"cmd", "listen"}, {"name", name}, {"pem", pem}})["port"].asInt();
}

int TestPortal::refusingPort(const std::string& name) {
    return command({{"cmd", "refusing"}, {"name", name}})["port"].asInt();
}

int TestPortal::silentPort(const std::string& name) {
    return command({{"cmd", "silent"}, {"name", name}, {"mode", "accept"}})["port"].asInt();
}

int TestPortal::unansweredPort(const std::string& name) {
    return command({{"cmd", "silent"}, {"name", name}, {"mode", "backlog"}})["port"].asInt();
}

int TestPortal::tlsRelay(const std::string& name, const std::string& pem, int target) {
    return command({{"cmd", "tls_relay"}, {"name", name}, {"pem", pem}, {"target", target}})["port"].asInt();
}

void TestPortal::nasRole(const std::string& listener, JsonValue::Object role) {
    // role is a copy, so the caller's object stays unchanged; a "cmd" or "listener" it already
    // holds is overwritten.
    role["cmd"] = "nas_role";
    role["listener"] = listener;
    command(role);
}

void TestPortal::route(const Route& r) { route(r, ""); }

void TestPortal::route(const Route& r, const std::string& commandName) {
    JsonValue::Object message{{"cmd", "route"},  {"method", r.method},       {"path", r.path},
                              {"status", r.status}, {"delay", r.delaySeconds}, {"action", r.action}};
    if (!commandName.empty()) message["command"] = commandName;
    // A positive bodySize wins over body. Only the number crosses the control channel, and a test
    // can compare what arrives with pattern(bodySize).
    if (r.bodySize > 0)
        message["body_size"] = r.bodySize;
    else
        message["body"] = r.body;
    command(message);
}

std::vector<JsonValue> TestPortal::log(const JsonValue::Object& match, int since) {
    return command({{"cmd", "log"}, {"match", match}, {"since", since}})["entries"].asArray();
}

int TestPortal::mark() { return command({{"cmd", "mark"}})["index"].asInt(); }

std::vector<JsonValue> TestPortal::waitFor(const JsonValue::Object& match, int count, double timeoutSeconds,
                                           int since) {
    return command({{"cmd", "wait"}, {"match", match}, {"count", count}, {"timeout", timeoutSeconds}, {"since", since}})
        ["entries"]
            .asArray();
}

TestPortal::Answer TestPortal::request(const std::string& method, const std::string& path, const std::string& body,
                                       double timeoutSeconds) {
    JsonValue answer = command(
        {{"cmd", "request"}, {"method", method}, {"path", path}, {"body", body}, {"timeout", timeoutSeconds}});
    // A missing body reads as an empty string, so callers cannot tell the two apart.
    return {answer["status"].asInt(), answer.get("body", "")};
}

TestPortal::Account TestPortal::Account::subscriber(const std::string& user, const std::string& device,
                                                   std::initializer_list<const char*> services) {
    Account account;
    account.user = user;
    account.password = user + " password";
    account.device = device;
    account.secret = user + "-secret";
    account.login = {{"services", subscriptions(services)}};
    return account;
}

JsonValue::Array TestPortal::Account::subscriptions(std::initializer_list<const char*> services) {
    JsonValue::Array subscribed;
    for (const char* service : services)
        subscribed.push_back(
            JsonValue::Object{{"_class", "SubscribedService"}, {"serviceName", service}, {"serviceState", "OK"}});
    return subscribed;
}

void TestPortal::account(const Account& a) {
    JsonValue::Object message{{"cmd", "account"},   {"user", a.user},     {"password", a.password},
                              {"device", a.device}, {"secret", a.secret}, {"uid", a.uid},
                              {"login", a.login}};
    // These three members are sent only when filled in, while login goes along even when empty.
    if (!a.refusal.empty()) message["refusal"] = a.refusal;
    if (!a.lastLogin.empty()) message["lastLogin"] = a.lastLogin;
    if (!a.devices.empty()) message["devices"] = a.devices;
    command(message);
}

void TestPortal::publicInfo(const JsonValue::Object& info) { command({{"cmd", "public_info"}, {"info", info}}); }

TestPortal::Answer TestPortal::activate(const std::string& device, const std::string& secret, int uid) {
    JsonValue answer = command({{"cmd", "activate"}, {"device", device}, {"secret", secret}, {"uid", uid}});
    return {answer["status"].asInt(), answer.get("body", "")};
}

void TestPortal::closeConnection() { command({{"cmd", "close"}}); }

void TestPortal::kill() {
    if (!mChild) return;
    mChild->signal(SIGKILL);
    // The null pointer marks the portal as ended: checkRefusals() and a second kill() return early
    // on it. pid() dereferences it, so call that before.
    mChild.reset();
}

void TestPortal::transferScript(const JsonValue::Object& script) {
    JsonValue::Object message = script;
    // Set after copying the script, so a "cmd" member in the script cannot change which command is
    // sent.
    message["cmd"] = "transfer_script";
    command(message);
}

int TestPortal::transferRequest(const std::string& message) {
    // TLV messages are arbitrary bytes, which a JSON string cannot hold, so they travel as base64
    // both ways. The returned number is what transferReply() takes to fetch the answer.
    return command({{"cmd", "transfer_request"},
                    {"msg_b64", StringUtils::base64Encode(message.data(), unsigned(message.size()))},
                    {"wait", false}})["seq"]
        .asInt();
}

std::string TestPortal::transferReply(int seq, double timeoutSeconds) {
    return StringUtils::base64Decode(
        command({{"cmd", "transfer_wait"}, {"seq", seq}, {"timeout", timeoutSeconds}})["bytes_b64"].asString());
}

std::string TestPortal::tlvEncode(const JsonValue& message, int maxSegment, int seed) {
    JsonValue::Object request{{"cmd", "tlv_encode"}, {"msg", message}, {"max_segment", maxSegment}};
    // A negative seed, the default, is left out of the request instead of being sent as a value.
    if (seed >= 0) request["seed"] = seed;
    return StringUtils::base64Decode(command(request)["bytes_b64"].asString());
}

std::vector<std::string> TestPortal::tlvCheck(const JsonValue& message, const std::string& bytes) {
    std::vector<std::string> problems;
    JsonValue answer = command({{"cmd", "tlv_check"},
                                {"msg", message},
                                {"bytes_b64", StringUtils::base64Encode(bytes.data(), unsigned(bytes.size()))}});
    // An empty result means the portal found no difference between the bytes and the JSON form.
    for (const JsonValue& problem : answer["problems"].asArray()) problems.push_back(problem.asString());
    return problems;
}

std::string TestPortal::pattern(size_t n) {
    std::string out(n, 'a');
    // Index 25 gives 'z' and 26 starts over at 'a', so pattern(28) ends in "zab".
    for (size_t i = 0; i < n; ++i) out[i] = char('a' + i % 26);
    return out;
}

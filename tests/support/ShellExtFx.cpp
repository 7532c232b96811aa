/*
 * Starts a Python helper as a child process and turns the public calls into JSON commands sent
 * over its control socket. They all pass through command(), which checks the answer in one place.
 * The helper tells connections apart by name, and nothing about them is kept on this side.
 */
#include "tests/support/ShellExtFx.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/JsonLineChannel.h"
#include "tests/support/SourceTree.h"

#include <stdexcept>


// mDir is declared before mControl, so the folder exists by the time the socket path is formed
// from it; swapping the members would break this.
ShellExtFx::ShellExtFx(const std::string& home) : mControl(mDir / "fx.sock") {
    ChildProcess::Launch launch;
    launch.argv = {ZOVRA_PYTHON, sourcePath("tests/shellext/fx.py"), "--control", mControl, "--home", home};
    launch.setEnv = {{"PYTHONDONTWRITEBYTECODE", "1"}};
    launch.errorFile = mDir / "fx.stderr";
    launch.endWithParent = true;
    mChild = std::make_unique<ChildProcess>(launch);
    // Waiting for the helper's ready line keeps the first command from being sent before the
    // helper says it can take one.
    if (!JsonValue::parse(mChild->readLine(120))["ready"].asBool()) throw std::runtime_error("fx: not ready");
}

ShellExtFx::~ShellExtFx() = default;

// An answer without a true "ok" becomes an exception naming the message sent, so callers read the
// fields they need without checking for failure.
JsonValue ShellExtFx::command(const JsonValue::Object& message) {
    JsonValue answer = jsonline::command(mControl, message, 60, "fx");
    if (!answer["ok"].asBool())
        throw std::runtime_error("fx: " + JsonValue(message).dump() + " failed: " + answer["error"].asString());
    return answer;
}

std::pair<int, std::string> ShellExtFx::portFile() {
    JsonValue answer = command({{"cmd", "port_file"}});
    return {answer["port"].asInt(), answer["uuid"].asString()};
}

void ShellExtFx::connect(const std::string& name) { command({{"cmd", "connect"}, {"name", name}}); }

void ShellExtFx::identify(const std::string& name, Identification how) {
    const char* mode = how == Identification::Right ? "right" : how == Identification::Wrong ? "wrong" : "crlf";
    command({{"cmd", "identify"}, {"name", name}, {"mode", mode}});
}

void ShellExtFx::send(const std::string& name, const std::vector<std::string>& parts, double pauseSeconds) {
    JsonValue::Array list(parts.begin(), parts.end());
    command({{"cmd", "send"}, {"name", name}, {"parts", list}, {"pause", pauseSeconds}});
}

ShellExtFx::Inbox ShellExtFx::inbox(const std::string& name, size_t since) {
    JsonValue answer = command({{"cmd", "inbox"}, {"name", name}, {"since", since}});
    Inbox inbox{{}, answer["closed"].asBool(), 0, answer["connected_at"].asNumber()};
    // closedAt stays 0 while the connection is open, so look at closed before using it.
    if (inbox.closed) inbox.closedAt = answer["closed_at"].asNumber();
    for (const JsonValue& m : answer["messages"].asArray())
        inbox.messages.push_back({m["line"].asString(), m["json"], m["crlf"].asBool(), m["t"].asNumber()});
    return inbox;
}

void ShellExtFx::close(const std::string& name) { command({{"cmd", "close"}, {"name", name}}); }

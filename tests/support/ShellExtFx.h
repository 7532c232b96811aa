#pragma once
// FX (tests/shellext/fx.py), the stand-in file-manager extension, as a
// child of one test: it finds the tray's server through the port file under
// the home folder it is given and keeps named connections to it. Every call
// answers at once; tests wait for what arrives by asking again while their
// own event loop runs (the tray's server lives in the test process).
#include "tests/support/JsonValue.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

class ChildProcess;

class ShellExtFx {
public:
    enum class Identification { Right, Wrong, CrLf };

    struct Message {
        std::string line;  // without its line end
        JsonValue json;    // null when the line is not JSON
        bool crlf;         // ended by CR LF
        double t;          // arrival, on FX's monotonic clock
    };
    struct Inbox {
        std::vector<Message> messages;
        bool closed;
        double closedAt;     // when the tray closed it
        double connectedAt;  // when FX connected
    };

    explicit ShellExtFx(const std::string& home);
    ~ShellExtFx();
    ShellExtFx(const ShellExtFx&) = delete;
    ShellExtFx& operator=(const ShellExtFx&) = delete;

    // The port file's two fields.
    std::pair<int, std::string> portFile();
    // A new connection to the port the port file names.
    void connect(const std::string& name);
    void identify(const std::string& name, Identification how);
    // Each part in a segment of its own, pauseSeconds apart; "$UUID"
    // stands for the identifier.
    void send(const std::string& name, const std::vector<std::string>& parts, double pauseSeconds = 0.2);
    Inbox inbox(const std::string& name, size_t since = 0);
    void close(const std::string& name);

private:
    JsonValue command(const JsonValue::Object& message);

    TempDir mDir;
    std::string mControl;
    std::unique_ptr<ChildProcess> mChild;
};

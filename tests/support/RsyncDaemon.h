#pragma once
// The system's rsync as a daemon for one test: "rsync --daemon --no-detach"
// on 127.0.0.1 at a free port, with one writable module, its users in a
// 0600 secrets file, an optional "max connections" and a log, all in a
// folder the caller owns. Runs as the test's user (root keeps owners, ACLs
// and attributes). Stopped by the destructor.
#include <map>
#include <memory>
#include <string>

class ChildProcess;

class RsyncDaemon {
public:
    struct Options {
        std::string module = "backup";
        std::map<std::string, std::string> users{{"backup", "secret"}};
        int maxConnections = 0;  // 0: no limit
        bool readOnly = false;
        int port = 0;  // 0: a free one; else this one, as a NAS that comes back
    };

    explicit RsyncDaemon(const std::string& dir);
    RsyncDaemon(const std::string& dir, const Options& options);
    ~RsyncDaemon();
    RsyncDaemon(const RsyncDaemon&) = delete;
    RsyncDaemon& operator=(const RsyncDaemon&) = delete;

    int port() const { return mPort; }
    // The module's folder on disk.
    const std::string& modulePath() const { return mModulePath; }
    // "rsync://user@127.0.0.1:port/module" followed by path.
    std::string url(const std::string& user, const std::string& path = "") const;
    std::string log() const;

private:
    std::string mDir;
    Options mOptions;
    std::string mModulePath;
    int mPort = 0;
    std::unique_ptr<ChildProcess> mChild;
};

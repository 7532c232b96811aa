/*
 * Writes a configuration and a secrets file into the caller's folder, runs rsync on them as a
 * child process and lets the constructor return only after a loopback connection has succeeded.
 * The port and the child are stored together at that moment, so a constructed object has a port
 * for url() to name. If no attempt gets that far, the constructor throws.
 */
#include "tests/support/RsyncDaemon.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackSocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// The stream is closed before it is tested, so a flush that fails, as on a full disk, counts as an
// error too. chmod sets the exact mode whatever the umask is.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    out.close();
    if (!out || chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

RsyncDaemon::RsyncDaemon(const std::string& dir) : RsyncDaemon(dir, Options{}) {}

RsyncDaemon::RsyncDaemon(const std::string& dir, const Options& options)
    : mDir(dir), mOptions(options), mModulePath(dir + "/" + options.module) {
    // A module folder that already exists keeps its contents, so a second daemon on the same dir
    // serves what the first one stored.
    mkdir(mModulePath.c_str(), 0755);
    std::string secrets;
    std::string users;
    for (const auto& [user, password] : options.users) {
        secrets += user + ":" + password + "\n";
        // Users a and b give "a,b" here and one "name:password" line each in secrets.
        users += (users.empty() ? "" : ",") + user;
    }
    // By default rsync refuses a secrets file that other users can read, hence 0600.
    writeFile(dir + "/rsyncd.secrets", secrets, 0600);
    std::ostringstream conf;
    // Links arrive as they are, as on a NAS that keeps them.
    conf << "use chroot = no\nmunge symlinks = no\n"
         << "lock file = " << dir << "/rsyncd.lock\n"
         << "log file = " << dir << "/rsyncd.log\n"
         << "[" << options.module << "]\n"
         << "  path = " << mModulePath << "\n"
         << "  read only = " << (options.readOnly ? "yes" : "no") << "\n"
         << "  uid = 0\n  gid = 0\n"
         << "  auth users = " << users << "\n"
         << "  secrets file = " << dir << "/rsyncd.secrets\n"
         << "  max connections = " << options.maxConnections << "\n";
    writeFile(dir + "/rsyncd.conf", conf.str(), 0600);

    // A port handed out and taken back can be taken by another program
    // before the daemon binds it: try a few.
    for (int attempt = 0; attempt < 5 && !mChild; ++attempt) {
        // A fixed port is tried again unchanged on each attempt, while a free one is drawn anew.
        const int port = options.port ? options.port : freeLoopbackPort();
        ChildProcess::Launch launch;
        launch.argv = {"rsync", "--daemon", "--no-detach", "--config=" + dir + "/rsyncd.conf", "--address=127.0.0.1",
                       "--port=" + std::to_string(port)};
        launch.outputFile = dir + "/rsyncd.out";
        launch.endWithParent = true;
        auto child = std::make_unique<ChildProcess>(launch);
        // Listening, or ended (the port was taken): the next attempt.
        agenttest::eventually(
            [&] {
                const int fd = connectLoopback(port);
                if (fd < 0) return child->waitExit(0) != -1;
                close(fd);
                mPort = port;
                // Setting mChild ends the attempts; a child that exited first leaves it null and
                // the loop goes on.
                mChild = std::move(child);
                return true;
            },
            60000);
    }
    if (!mChild) throw std::runtime_error("rsync daemon did not start: " + log());
}

// Defined here because unique_ptr needs the complete ChildProcess type to delete it, and the
// header only declares it.
RsyncDaemon::~RsyncDaemon() = default;

std::string RsyncDaemon::url(const std::string& user, const std::string& path) const {
    return "rsync://" + user + "@127.0.0.1:" + std::to_string(mPort) + "/" + mOptions.module + path;
}

std::string RsyncDaemon::log() const {
    std::ifstream in(mDir + "/rsyncd.log");
    std::stringstream text;
    text << in.rdbuf();
    std::ifstream out(mDir + "/rsyncd.out");
    text << out.rdbuf();
    return text.str();
}

/*
 * Runs the stock rsync as a child process and relays its output, its signals and its exit code.
 * RsyncShim::run first prepares everything the child needs: converted rule files, the command, the
 * environment and, for a secure link, a PEM copy of the NAS authority. Session::run then forks,
 * and pump feeds both pipes line by line to the parser until they close. Only after that is the
 * child collected and the final messages sent, since they rest on all the output. RunFiles lives
 * in RsyncShim::run, so the temporary files stay until the child has ended.
 */
#include "agent/rsync-shim/RsyncShim.h"

#include "agent/rsync-shim/LineSplitter.h"
#include "agent/rsync-shim/RsyncOutputParser.h"
#include "agent/rsync-shim/RsyncShimArgs.h"
#include "common/FileUtils.h"
#include "common/Paths.h"
#include "common/Uptime.h"
#include "libagent/MessagePipe.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// rsync's own codes for what goes wrong before it runs.
constexpr int kSyntaxError = 1;
// Answered when a pipe, the fork, a rules file or the certificate file fails.
constexpr int kFileIOError = 11;
// Stands in for the exit code when a signal ended rsync, which then has no code of its own.
constexpr int kTerminatedBySignal = 20;
// Progress is a snapshot: sending one per file cost the agent's main loop a
// message per file; a few a second keep the figures live.
constexpr unsigned kProgressIntervalMs = 250;

// Process id of the running child, 0 when there is none. The signal handler reads it at any
// moment, hence the type.
volatile sig_atomic_t gChild = 0;

void passSignal(int number) {
    // The check matters: kill with process id 0 would signal the whole process group, this program
    // included.
    if (gChild > 0) kill(static_cast<pid_t>(gChild), number);
}

void note(const std::string& text) { fprintf(stderr, "rsync.zovra: %s\n", text.c_str()); }

// True only when every byte was written and close succeeded too. O_NOFOLLOW refuses a symbolic
// link as the last part of the path. After a failure a partial file may remain, so callers
// register the path with RunFiles first.
bool writePrivateFile(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // A signal may interrupt the write before any byte went out; the same rest is then tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && done == data.size();
}

// The NAS authority is kept in DER; openssl's -CAfile wants PEM.
std::string authorityAsPem(const std::string& path) {
    // Reads the file as PEM first and as DER when that gives no certificate, so either form works.
    // Of a PEM file with several certificates only the first is used. An unreadable, empty or
    // unparsable file gives "".
    std::string bytes;
    if (!FileUtils::readFile(path, bytes, false, 1 << 20) || bytes.empty()) return "";
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                 BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) {
        // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets one of its own.
        const unsigned char* der = reinterpret_cast<const unsigned char*>(bytes.data());
        cert.reset(d2i_X509(nullptr, &der, static_cast<long>(bytes.size())));
    }
    if (!cert) return "";
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return "";
    char* data = nullptr;
    long length = BIO_get_mem_data(out.get(), &data);
    // The data belongs to the BIO and goes away with it, so it is copied out here.
    return std::string(data, static_cast<size_t>(length));
}

// "/usr/bin/rsync" gives "/usr/bin", "/rsync" gives "/" and a bare "rsync" gives ".".
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Files this run writes, removed however it ends.
class RunFiles {
public:
    ~RunFiles() {
        for (const std::string& path : mPaths) unlink(path.c_str());
    }
    void add(const std::string& path) { mPaths.push_back(path); }

private:
    std::vector<std::string> mPaths;
};

// One run of the child. It keeps a reference to the arguments, which must outlive it, and starts
// each message with this program's process id, not the child's.
class Session {
public:
    explicit Session(const RsyncShimArgs& args) : mArgs(args), mKey("rsync-" + std::to_string(getpid()) + " ") {}

    int run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env);

private:
    void send(const std::vector<std::string>& messages) {
        if (!mArgs.nasProgress()) return;
        for (const std::string& message : messages) MessagePipe::SendMsgToNASPipe(mKey + message);
    }
    void sendProgressIfDue();
    void pump(int outFd, int errFd);

    const RsyncShimArgs& mArgs;
    const std::string mKey;
    RsyncOutputParser mParser;
    // The parser's figures moved since the last progress message; the
    // message is made only when it is sent.
    bool mProgressPending = false;
    // Lets the first progress message out without waiting for the interval.
    bool mSentProgress = false;
    unsigned mLastProgressMs = 0;
};

void Session::sendProgressIfDue() {
    if (!mProgressPending) return;
    const unsigned now = rs_uptime_ms();
    // Unsigned subtraction stays right when the counter wraps: with 32 bits, a last time of
    // 4294967200 and a present time of 100 give 196 ms, so the message still waits.
    if (mSentProgress && now - mLastProgressMs < kProgressIntervalMs) return;
    send({mParser.progressMessage()});
    mProgressPending = false;
    mSentProgress = true;
    mLastProgressMs = now;
}

void Session::pump(int outFd, int errFd) {
    LineSplitter out, err;
    // With pipe progress on, standard output feeds only the parser; otherwise it is passed through
    // unparsed.
    auto onOut = [&](const std::string& line) {
        if (mArgs.nasProgress())
            mProgressPending |= mParser.outputLine(line);
        else
            printf("%s\n", line.c_str());
    };
    // Errors reach the parser even when send drops its messages, because exitCode depends on the
    // server answer noted there.
    auto onErr = [&](const std::string& line) {
        fprintf(stderr, "%s\n", line.c_str());
        send(mParser.errorLine(line));
    };
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    // Large reads: a fast run prints a line per file.
    std::vector<char> buffer(1 << 16);
    while (open > 0) {
        // There is no timeout, so progress held back by the interval waits for further output or
        // for the final messages. A forwarded signal interrupts poll, which is simply called
        // again.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read as well;
            // only a read of 0 or an error closes that side.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (i == 0)
                out.feed(buffer.data(), static_cast<size_t>(n), onOut);
            else
                err.feed(buffer.data(), static_cast<size_t>(n), onErr);
        }
        // Checked once per round and not per line, so a burst of lines makes one message at most.
        sendProgressIfDue();
    }
    out.finish(onOut);
    err.finish(onErr);
    fflush(stdout);
}

int Session::run(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return kFileIOError;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return kFileIOError;
    }
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which the caller keeps alive through execv.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t child = fork();
    if (child < 0) return kFileIOError;
    if (child == 0) {
        // The copies made by dup2 lose the close-on-exec flag; the original pipe ends keep it and
        // vanish at execv.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        for (const auto& [name, value] : env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        execv(args[0], args.data());
        // Reached only when execv fails. Standard error is already the pipe, so the parent reads
        // this text like any rsync error.
        fprintf(stderr, "rsync.zovra: cannot run %s: %s\n", args[0], strerror(errno));
        // _exit leaves the output buffers inherited from the parent unflushed, so their text is
        // not printed twice.
        _exit(kSyntaxError);
    }
    gChild = child;
    // The parent must drop its write ends, or the pipes would never report their end and pump
    // would not return.
    close(outPipe[1]);
    close(errPipe[1]);
    pump(outPipe[0], errPipe[0]);

    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Once collected, the process id may be given to another process, so signals must no longer go
    // there.
    gChild = 0;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : kTerminatedBySignal;
    send(mParser.finalMessages());
    return mParser.exitCode(code);
}

}  // namespace

int RsyncShim::run(const std::vector<std::string>& argv) {
    RsyncShimArgs args(argv);
    for (const std::string& dropped : args.dropped()) note("left out " + dropped);

    RunFiles files;
    for (const auto& rules : args.rulesFiles()) {
        std::string text;
        if (!FileUtils::readFile(rules.given, text, false, 0)) {
            note("cannot read " + rules.given);
            return kFileIOError;
        }
        // Registered before writing, so that a half-written file is removed too. The file must
        // exist before rsync starts, as a "--filter=merge" argument names it.
        files.add(rules.merged);
        if (!writePrivateFile(rules.merged, RsyncShimArgs::convertAppRules(text))) {
            note("cannot write " + rules.merged);
            return kFileIOError;
        }
    }

    std::string stock = Paths::get(PathId::StockRsync);
    std::vector<std::string> command{stock};
    // Empty values are removed from the child's environment.
    std::vector<std::pair<std::string, std::string>> env{{"RSYNC_SSL_CIPHERS", ""}};
    if (args.secure()) {
        // rsync splits this value at the spaces, so rsync-ssl from the stock rsync's folder gets
        // "--HELPER" as its first argument.
        command.push_back("--rsh=" + folderOf(stock) + "/rsync-ssl --HELPER");
        env.emplace_back("RSYNC_SSL_TYPE", "openssl");
        env.emplace_back("RSYNC_SSL_SKIP_HOSTNAME_CHECK", "");
        // Must stay the last entry added before the certificate path is filled in through
        // env.back().
        env.emplace_back("RSYNC_SSL_CA_CERT", "");
        std::string pem = authorityAsPem(Paths::get(PathId::NasAuthorityCert));
        if (!pem.empty()) {
            char path[] = "/tmp/rsync.zovra-ca-XXXXXX";
            int fd = mkstemp(path);
            if (fd < 0) return kFileIOError;
            // mkstemp is used for its unique name; writePrivateFile opens the file again by that
            // name.
            close(fd);
            files.add(path);
            if (!writePrivateFile(path, pem)) return kFileIOError;
            env.back().second = path;
        }
    }
    command.insert(command.end(), args.stockArgs().begin(), args.stockArgs().end());

    struct sigaction action {};
    action.sa_handler = passSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART is set, so these signals interrupt poll and waitpid, whose loops retry. The
    // program itself lives on until rsync ends, and can then remove its files and answer the code.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaction(number, &action, nullptr);
    // Writing to a closed output then fails with an error and does not kill the program before its
    // cleanup.
    signal(SIGPIPE, SIG_IGN);

    Session session(args);
    return session.run(command, env);
}

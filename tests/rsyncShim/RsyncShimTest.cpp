// rsync.zovra against the system's rsync daemon: what arrives, what the
// message pipe receives and the exit codes of the server's answers.
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/RsyncDaemon.h"
#include "tests/support/SourceTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestPortal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using Strings = std::vector<std::string>;

// The agent's end of the message pipe: every line written into the FIFO.
class FifoLines {
public:
    explicit FifoLines(const std::string& path) {
        EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
        // Read and write: writers never block, and the reader never sees an end.
        mFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        // Started only once mFd is open, because read() polls that descriptor straight away.
        mThread = std::thread([this] { read(); });
    }
    // The order matters: the flag ends the loop after at most one 50 ms poll on a silent pipe,
    // join waits for that, and only then is the descriptor closed. Closing earlier could leave the
    // thread reading a closed or reused descriptor.
    ~FifoLines() {
        mStop = true;
        mThread.join();
        close(mFd);
    }
    Strings lines() {
        std::lock_guard<std::mutex> lock(mLock);
        return mLines;
    }

private:
    void read() {
        std::string pending;
        char buffer[4096];
        while (!mStop) {
            pollfd fd{mFd, POLLIN, 0};
            if (poll(&fd, 1, 50) <= 0) continue;
            ssize_t n = ::read(mFd, buffer, sizeof buffer);
            if (n <= 0) continue;
            // One read can end in the middle of a line or bring several. After "a\nb" the line "a"
            // is published and "b" waits in pending for its newline.
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mLock);
                mLines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }

    int mFd = -1;
    std::atomic<bool> mStop{false};
    // Guards mLines, which the reader thread fills while the test's thread copies it through
    // lines(). The unfinished text needs no lock because it is local to read().
    std::mutex mLock;
    Strings mLines;
    std::thread mThread;
};

// Empty pieces are left out, so "1;;2" gives two fields and a separator at the end adds none. The
// field counts that the tests check are therefore counts of non-empty fields.
Strings split(const std::string& text, char separator) {
    Strings out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string sh(const std::string& command) { return TestCertificates::run(command); }

class RsyncShimTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((mDir / "daemon").c_str(), 0700);
        mkdir(mSource.c_str(), 0755);
        mDir.writeFile("rules", "+ /***\n- /**\n");
    }

    // The backup child's arguments as the agent builds them.
    Strings backupArgs(const std::string& destination) const {
        // The password option is wrong while runShim puts the test's password into RSYNC_PASSWORD.
        // A run can thus succeed against the daemon only if the option's value is not the one
        // used.
        return {"-qrtO", "--modify-window=1", "--auth-password=wrong-on-purpose", "--zovra-extensions",
                "--backup-only-del", "--backup-dir=.Trash", "-f", "P /.Trash/***", "--delete", "--delete-excluded",
                "-f", "P /Computer/***", "-f", "P /SystemState/***", "--inplace-from=0M", "--ignore-times-from=0M",
                "--max-name-len=255", "-f", "P /.result.xml", "-f", "- /sys/***", "-f", "- /proc/***",
                "--include-from=" + mDir / "rules", "--acls", "--xattrs", "--links", "--perms", "--devices",
                "--specials", "--owner", "--group", "--numeric-ids", "--timeout=600", "--progress", "--nas-progress",
                "--no-inc-stats", "--log-file=" + mDir / "rsync_log_file.txt", mSource + "/", destination};
    }

    struct Run {
        int code;
        pid_t pid;
    };
    // The caller's environment goes in first. The pipe and the password then overwrite entries of
    // the same name, whereas emplace sets the authority file only if the caller gave none, which
    // lets the TLS test supply its own.
    Run runShim(const Strings& args, const std::string& password,
                const std::map<std::string, std::string>& env = {}) {
        ChildProcess::Launch launch;
        launch.argv = {builtPath(ZOVRA_RSYNC_SHIM)};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.setEnv = env;
        launch.setEnv["ZOVRA_MSG_PIPE"] = mDir / "naspipe";
        launch.setEnv["RSYNC_PASSWORD"] = password;
        launch.setEnv.emplace("ZOVRA_NAS_AUTHORITY_CERT", mDir / "no-authority");
        launch.outputFile = mDir / "shim.out";
        ChildProcess shim(launch);
        int code = shim.waitExit(240000);
        return {code, shim.pid()};
    }

    // Messages of one run's key, without the key.
    Strings messagesOf(pid_t pid) {
        // The space after the pid is part of the key: without it, run 12 would also collect the
        // messages of run 123. Runs of one test share the FIFO, so the pid is what tells them
        // apart.
        std::string key = "rsync-" + std::to_string(pid) + " ";
        Strings out;
        for (const std::string& line : mPipe.lines())
            if (line.rfind(key, 0) == 0) out.push_back(line.substr(key.size()));
        return out;
    }

    // A run's messages once its final progress message (phase -1, sent
    // last) came through the pipe's reader.
    Strings finishedMessagesOf(pid_t pid) {
        Strings out;
        // The shim's exit does not mean that the reader thread has already taken its last lines
        // from the FIFO, hence the polling. If the final message does not come in time, the
        // messages found so far are returned and the caller's checks fail on them.
        agenttest::eventually([&] {
            out = messagesOf(pid);
            return !out.empty() && out.back().rfind("1;-1;", 0) == 0;
        });
        return out;
    }

    std::string shimOutput() const { return mDir.readFile("shim.out"); }

    // Declared before the source path and the pipe because both are built from it. Members are
    // destroyed in reverse, so the pipe's reader thread is joined before the directory object
    // goes.
    TempDir mDir;
    std::string mSource = mDir / "source";
    FifoLines mPipe{mDir / "naspipe"};
};

// Everything of a tree that must arrive: names, kinds, modes, owners, sizes,
// file times, link targets, attributes and ACLs.
std::string describe(const std::string& root) {
    // The sorted listings make two trees comparable as plain text, since find reports entries in
    // directory order. Times are printed for regular files only: the backup runs with -O, which
    // leaves folder times out. The trash folder is pruned from the first listing because the
    // source has none.
    return sh("cd '" + root +
              "' && find . -path ./.Trash -prune -o -printf '%p %y %m %U %G %s %l\\n' | sort && "
              "find . -type f -printf '%p %T@\\n' | sort && getfattr -R -h -d -m - . 2>/dev/null | grep -v '^$' && "
              "getfacl -R -P . 2>/dev/null");
}

TEST_F(RsyncShimTest, TreeArrivesWholeWithProgressAndOneChangeSendsOneFile) {
    // The tree mixes an empty folder, names outside ASCII, a valid and a dangling link, a foreign
    // owner, attributes and an ACL. Changing the owner to 65534 needs root. The file sizes, 200000
    // bytes for big and 5 for "text" with its newline, are what the totals below are worked out
    // from.
    sh("cd '" + mSource +
       "' && mkdir -p empty 'Grüße/Ünïcödé' && head -c 200000 /dev/urandom > big && echo text > 'Grüße/Ünïcödé/ä.txt' "
       "&& ln -s big link && ln -s missing dangling && chmod 0640 big && chown 65534:65534 'Grüße/Ünïcödé/ä.txt' "
       "&& setfattr -n user.color -v blue big && setfattr -n user.note -v 'x y' 'Grüße' "
       "&& setfacl -m u:65534:r big && touch -d 2020-01-02T03:04:05 big");
    RsyncDaemon daemon(mDir / "daemon");
    Run first = runShim(backupArgs(daemon.url("backup", "/sub")), "secret");
    ASSERT_EQ(0, first.code) << shimOutput() << daemon.log();
    EXPECT_EQ(describe(mSource), describe(daemon.modulePath() + "/sub"));
    EXPECT_NO_THROW(sh("diff -r --no-dereference '" + mSource + "' '" + daemon.modulePath() + "/sub'"));

    Strings messages = finishedMessagesOf(first.pid);
    ASSERT_GE(messages.size(), 3u);
    int64_t lastBytes = -1;
    // The last two messages are the statistics and the final progress, so the loop stops before
    // them. Field 5 may repeat but not fall from one message to the next; starting at -1 lets the
    // first value be 0.
    for (size_t i = 0; i + 2 < messages.size(); ++i) {
        Strings fields = split(messages[i], ';');
        ASSERT_EQ(12u, fields.size()) << messages[i];
        EXPECT_EQ("1", fields[0]);
        EXPECT_EQ("1", fields[1]);
        EXPECT_GE(std::stoll(fields[5]), lastBytes) << messages[i];
        lastBytes = std::stoll(fields[5]);
    }
    Strings stats = split(messages[messages.size() - 2], ';');
    Strings last = split(messages.back(), ';');
    ASSERT_EQ(8u, stats.size());
    EXPECT_EQ("3", stats[0]);
    EXPECT_EQ("-1", stats[1]);
    ASSERT_EQ(12u, last.size());
    EXPECT_EQ("1", last[0]);
    EXPECT_EQ("-1", last[1]);
    EXPECT_EQ("2", last[4]) << "big and ä.txt; not the links and folders";
    // 200000 for big and 5 for ä.txt, plus the link targets "big" with 3 and "missing" with 7,
    // make 200015. The bytes sent, checked below, leave the targets out and come to 200005.
    EXPECT_EQ("200015", last[6]) << "rsync counts the links' targets too";
    EXPECT_EQ("2", last[2]) << "files done: regular files sent";
    EXPECT_EQ("200005", last[5]);
    EXPECT_EQ("2", last[9]);
    EXPECT_EQ("200005", last[10]);

    // Appending "more" and a newline takes the file from 5 to 10 bytes. The whole 10 count as
    // sent, while big is skipped because its size and time still match. The total in field 4 stays
    // at 2, as it counts both regular files whether sent or not.
    sh("echo more >> '" + mSource + "/Grüße/Ünïcödé/ä.txt'");
    Run second = runShim(backupArgs(daemon.url("backup", "/sub")), "secret");
    ASSERT_EQ(0, second.code) << shimOutput();
    last = split(finishedMessagesOf(second.pid).back(), ';');
    EXPECT_EQ("1", last[2]) << "only the changed file was sent";
    EXPECT_EQ("2", last[4]);
    EXPECT_EQ("10", last[5]);
    EXPECT_EQ("1", last[9]);
    EXPECT_EQ("10", last[10]);
    EXPECT_EQ("text\nmore\n", sh("cat '" + daemon.modulePath() + "/sub/Grüße/Ünïcödé/ä.txt'"));
    EXPECT_EQ("text\n", sh("cat '" + daemon.modulePath() + "/sub/.Trash/Grüße/Ünïcödé/ä.txt'"))
        << "the replaced version is kept";
    EXPECT_EQ(std::string::npos, shimOutput().find("secret"));
}

// The agent reads every pipe message on its main loop: a message per file
// made a large backup many times slower than rsync alone.
TEST_F(RsyncShimTest, ManyFilesGiveFarFewerProgressMessagesThanFiles) {
    const int files = 4000;
    // Each of the four folders gets 1000 empty files, named by number. With no content to send,
    // the number of files is what could drive up the number of messages, and the limit below
    // allows fewer than 400 for the 4000 files.
    sh("cd '" + mSource + "' && for d in 0 1 2 3; do mkdir $d && (cd $d && seq 1 " + std::to_string(files / 4) +
       " | xargs touch); done");
    RsyncDaemon daemon(mDir / "daemon");
    Run run = runShim(backupArgs(daemon.url("backup", "/sub")), "secret");
    ASSERT_EQ(0, run.code) << shimOutput() << daemon.log();
    Strings messages = finishedMessagesOf(run.pid);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_LT(messages.size(), static_cast<size_t>(files / 10));
    Strings last = split(messages.back(), ';');
    ASSERT_EQ(12u, last.size());
    EXPECT_EQ("-1", last[1]);
    EXPECT_EQ(std::to_string(files), last[4]) << "the files, not their four folders and the top";
    EXPECT_EQ(std::to_string(files), last[9]) << "regular files sent";
}

TEST_F(RsyncShimTest, ServerRefusalsGiveTheirExitCodes) {
    RsyncDaemon::Options options;
    options.maxConnections = 1;
    RsyncDaemon daemon(mDir / "daemon", options);
    sh("echo a > '" + mSource + "/a'");
    EXPECT_EQ(101, runShim(backupArgs(daemon.url("backup", "/sub")), "wrong").code) << shimOutput();
    // rfind takes the last "backup" in the URL, so an earlier one, such as a user name, would be
    // kept. Only the module becomes unknown, and the password is right, which separates this
    // answer from the refused login above.
    EXPECT_EQ(102, runShim(backupArgs(daemon.url("backup").replace(daemon.url("backup").rfind("backup"), 6, "nope") +
                                      "/sub"),
                           "secret")
                       .code)
        << shimOutput();

    // Hold the module's only connection: greet, ask for the module, stay.
    int held = connectLoopback(daemon.port());
    ASSERT_GE(held, 0);
    // Speaks the start of the daemon protocol by hand: the version line, then the module's name.
    // The first line read back is the daemon's own greeting and the second its answer about the
    // module, so the only slot is occupied before the shim tries to connect.
    std::string greeting = "@RSYNCD: 32.0 sha1\nbackup\n";
    ASSERT_EQ(static_cast<ssize_t>(greeting.size()), write(held, greeting.data(), greeting.size()));
    readUntil(held, "\n");
    readUntil(held, "\n");
    EXPECT_EQ(103, runShim(backupArgs(daemon.url("backup", "/sub")), "secret").code) << shimOutput();
    close(held);

    // Nothing listens on this port, so no daemon can answer. The expected 10 is rsync's own code
    // for a socket error, unlike the codes from 101 up for a server's refusal.
    int freePort = freeLoopbackPort();
    EXPECT_EQ(10, runShim(backupArgs("rsync://backup@127.0.0.1:" + std::to_string(freePort) + "/backup/sub"),
                          "secret")
                      .code)
        << shimOutput();
}

TEST_F(RsyncShimTest, TlsLinkTrustsTheNasAuthorityOnly) {
    RsyncDaemon daemon(mDir / "daemon");
    sh("echo a > '" + mSource + "/a'");
    TestPortal portal;
    TestCertificates::Server good;
    good.name = "rsync-good";
    TestCertificates::Server other;
    other.name = "rsync-other";
    // Both relays lead to the same daemon and get the same password, so the certificate's issuer
    // is what makes the second run fail.
    other.issuer = "ca2";
    int goodPort = portal.tlsRelay("good", portal.certificates().makeServer(good), daemon.port());
    int otherPort = portal.tlsRelay("other", portal.certificates().makeServer(other), daemon.port());
    auto url = [](int port) { return "rsyncs://backup@localhost:" + std::to_string(port) + "/backup/sub"; };
    // The cipher variable is set for both runs, so the successful one also shows that a value
    // inherited from the environment does not stop the link.
    std::map<std::string, std::string> env{{"ZOVRA_NAS_AUTHORITY_CERT", portal.caFile()},
                                           {"RSYNC_SSL_CIPHERS", "RC4-MD5"}};

    EXPECT_EQ(0, runShim(backupArgs(url(goodPort)), "secret", env).code) << shimOutput();
    EXPECT_EQ("a\n", sh("cat '" + daemon.modulePath() + "/sub/a'"));
    EXPECT_NE(0, runShim(backupArgs(url(otherPort)), "secret", env).code);
    // The relay records the refused handshake after the client has gone.
    portal.waitFor({{"kind", "relay_handshake"}, {"ok", false}});
    // Exactly one failed handshake in the whole log also means that the run through the good relay
    // caused none.
    EXPECT_EQ(1u, portal.log({{"kind", "relay_handshake"}, {"ok", false}}).size());
}

}  // namespace

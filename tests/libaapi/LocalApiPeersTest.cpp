// The local API across users: a server process under nss_wrapper's user and
// group files and clients run as other users with setpriv. Nothing is added
// to the system's user database.
#include "tests/libaapi/LocalApiTestSupport.h"
#include "tests/support/SourceTree.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

using namespace localapitest;

namespace {

const char kNssWrapper[] = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
const char kSetpriv[] = "/usr/bin/setpriv";
constexpr gid_t kGroup = 4242;

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:4243:4243:alice:/:/bin/false\n"
    "bob:x:4244:4244:bob:/:/bin/false\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/bin/false\n";
const char kGroupFile[] =
    "root:x:0:\n"
    "zovra:x:4242:alice\n"
    "alice:x:4243:\n"
    "bob:x:4244:\n"
    "nogroup:x:65534:\n";

struct Result {
    int exit = -1;
    std::string out;
};

// Runs argv, its output captured, and waits for it.
Result runProgram(const std::vector<std::string>& args) {
    int pipefd[2];
    Result result;
    if (pipe(pipefd) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class LocalApiPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
#ifdef __SANITIZE_THREAD__
        // nss_wrapper's own locking is not instrumented and trips the race detector.
        GTEST_SKIP() << "nss_wrapper does not run under ThreadSanitizer";
#endif
        if (access(kNssWrapper, R_OK) != 0 || access(kSetpriv, X_OK) != 0)
            GTEST_SKIP() << "needs libnss-wrapper and setpriv";
        // Other users must reach the socket and the client program.
        ASSERT_EQ(0, chmod(mTemp.path().c_str(), 0755));
        ASSERT_EQ(0, mkdir((mTemp / "etc").c_str(), 0755));
        ASSERT_EQ(0, mkdir((mTemp / "db").c_str(), 0755));
        mTemp.writeFile("etc/schema.xml", kSchema);
        mTemp.writeFile("passwd", kPasswd);
        mTemp.writeFile("group", kGroupFile);
        mTemp.writeFile("client", readFile(builtPath(ZOVRA_LOCALAPI_CLIENT)));
        ASSERT_EQ(0, chmod((mTemp / "client").c_str(), 0755));
    }
    void TearDown() override { stopServer(); }

    std::string socketPath() const { return mTemp / "api"; }

    void startServer(const std::string& group, bool dbRoutes = true) {
        int in[2], out[2];
        ASSERT_EQ(0, pipe(in));
        ASSERT_EQ(0, pipe(out));
        std::string trace = mTemp / "server.trace";
        const std::string server = builtPath(ZOVRA_LOCALAPI_SERVER);
        mServer = fork();
        if (mServer == 0) {
            // Not left behind when the test is killed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(in[0], 0);
            dup2(out[1], 1);
            int err = open(trace.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (err >= 0) dup2(err, 2);
            for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
            setenv("LD_PRELOAD", kNssWrapper, 1);
            // A sanitizer build wants its runtime first; nss_wrapper is.
            const char* asan = getenv("ASAN_OPTIONS");
            std::string options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", options.c_str(), 1);
            setenv("NSS_WRAPPER_PASSWD", (mTemp / "passwd").c_str(), 1);
            setenv("NSS_WRAPPER_GROUP", (mTemp / "group").c_str(), 1);
            setenv("ZOVRA_ETCDIR", (mTemp / "etc").c_str(), 1);
            setenv("ZOVRA_DBDIR", (mTemp / "db").c_str(), 1);
            setenv("ZOVRA_API_SOCKET", socketPath().c_str(), 1);
            execl(server.c_str(), server.c_str(), group.c_str(),
                  dbRoutes ? nullptr : "--no-db-routes", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        mServerIn = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        ASSERT_EQ("ready", line) << readFile(trace);
    }

    void stopServer() {
        if (mServer <= 0) return;
        close(mServerIn);
        int status = 0;
        waitpid(mServer, &status, 0);
        mServer = -1;
        // A sanitizer finding in the server shows here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(mTemp / "server.trace");
    }

    // The client as uid and gid with the supplementary groups given ("" none).
    Result clientAs(uid_t uid, gid_t gid, const std::string& groups, int method, const std::string& uri) {
        std::vector<std::string> args = {kSetpriv, "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid)};
        args.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
        for (const std::string& a : {mTemp / "client", socketPath(), std::to_string(method), uri}) args.push_back(a);
        return runProgram(args);
    }
    Result clientAsRoot(int method, const std::string& uri) {
        return runProgram({mTemp / "client", socketPath(), std::to_string(method), uri});
    }

    TempDir mTemp;
    pid_t mServer = -1;
    int mServerIn = -1;
};

TEST_F(LocalApiPeersTest, OnlyRootAndGroupMembersGetSessionsNamedAfterThem) {
    ASSERT_NO_FATAL_FAILURE(startServer("zovra"));
    struct stat st {};
    ASSERT_EQ(0, lstat(socketPath().c_str(), &st));
    EXPECT_EQ(0770u, st.st_mode & 07777);
    EXPECT_EQ(kGroup, st.st_gid);

    EXPECT_EQ("status 200\nroot", clientAsRoot(0, "/whoami").out);
    // alice's primary group is her own; the account database makes her a member.
    EXPECT_EQ("status 200\nalice", clientAs(4243, 4243, "4242", 0, "/whoami").out);
    // The file mode keeps bob out ...
    EXPECT_EQ(2, clientAs(4244, 4244, "", 0, "/whoami").exit);
    // ... and with the mode opened the server still does, and says who it
    // admits.
    ASSERT_EQ(0, chmod(socketPath().c_str(), 0777));
    struct Case {
        uid_t uid;
        gid_t gid;
    } outsiders[] = {{4244, 4244}, {65534, 65534}};
    for (const Case& c : outsiders) {
        SCOPED_TRACE(c.uid);
        for (int method : {0, 3}) {
            Result r = clientAs(c.uid, c.gid, "", method, "/whoami");
            EXPECT_EQ(0, r.exit) << r.out;
            EXPECT_EQ(0u, r.out.find("status 403\n")) << r.out;
            EXPECT_NE(std::string::npos,
                      r.out.find("The agent refused this user: it admits only root and the members of group zovra "
                                 "(usermod -aG zovra USER, then log in again)"))
                << r.out;
        }
    }
    EXPECT_EQ("status 200\nalice", clientAs(4243, 4243, "4242", 0, "/whoami").out);
    // bob is no member in the group database, but his process holds the
    // group, as one a service manager gives it: the kernel's view decides.
    EXPECT_EQ("status 200\nbob", clientAs(4244, 4244, "4242", 0, "/whoami").out);
    // alice's process without the group is turned away, whatever the
    // database says.
    EXPECT_EQ(0u, clientAs(4243, 4243, "", 0, "/whoami").out.find("status 403\n"));
    stopServer();
    std::string trace = readFile(mTemp / "server.trace");
    EXPECT_NE(std::string::npos, trace.find("refused user id 65534"));
    EXPECT_NE(std::string::npos, trace.find("refused user id 4244"));
}

TEST_F(LocalApiPeersTest, CatchAllsAnswerWithoutTheDatabaseRoutes) {
    ASSERT_NO_FATAL_FAILURE(startServer("zovra", false));
    struct Case {
        int method;
        const char* status;
        const char* msg;
    } cases[] = {
        {0, "status 404", "Not Found"},
        {1, "status 500", "Unknown URI"},
        {2, "status 500", "Unknown URI"},
        {3, "status 500", "Unknown URI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Result r = clientAsRoot(c.method, "/config");
        EXPECT_EQ(0, r.exit);
        EXPECT_EQ(0u, r.out.find(c.status)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.msg)) << r.out;
    }
}

}  // namespace

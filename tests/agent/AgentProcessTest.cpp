// zovra-agent as a program: options, first start, the running agent over its
// socket and HTTP server, the web pages, the single-instance lock, shutdown
// and daemonizing.
#include "tests/support/AgentProcess.h"

#include "common/AAPITypes.h"
#include "common/tBaseTimeDate.h"
#include "tests/support/Eventually.h"
#include "tests/support/HeadlessChromium.h"
#include "tests/support/SourceTree.h"
#include "tests/support/WebTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <functional>

using agenttest::AgentProcess;
using agenttest::HttpAnswer;
using agenttest::apiGet;
using agenttest::apiPut;
using agenttest::httpGet;
using agenttest::shell;
using agenttest::slurp;

namespace {

// A format with one place for the program's path. The table of options compares whole outputs with
// it, so it must match the agent's text to the byte, down to the blank after "print version".
const char kUsage[] =
    "\t\t\tUsage: %s [OPTIONS]\n"
    "\t\t\t-S, --schema_path    : schema directory path\n"
    "\t\t\t-D, --db_path        : database directory path\n"
    "\t\t\t-g, --web_folder     : administration pages folder\n"
    "\t\t\t-d, --daemon         : daemonize\n"
    "\t\t\t-t, --telnet         : enable telnet (8000)\n"
    "\t\t\t-l, --logfile        : log output to file\n"
    "\t\t\t-h, --help           : print this help screen\n"
    "\t\t\t-v, --version        : print version \n";

std::string usage() {
    char text[1024];
    // snprintf cuts the text at 1023 characters, so the template and the path together have to
    // stay within that.
    snprintf(text, sizeof text, kUsage, builtPath(ZOVRA_AGENT_BIN).c_str());
    return text;
}

// lstat does not follow links, so a link that leads nowhere counts as existing. Sockets and pipes
// are found without being opened.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The HTTP server's port as the agent publishes it over the socket.
int statusPort(AAPITestClient& client, const char* field = "port") {
    // The answer is -1 both when there is no status and when the field is missing, which is how
    // the port table expects an unpublished globalPort to look.
    DataSet status = apiGet(client, "/status/agent/httpServer");
    if (status == DataSet::NullDataSet) return -1;
    return status.getAttributeNoThrow(field).intValue(-1);
}

// The port is written as given, with no range check, so a test can send a number above 65535.
std::string httpSettings(int port, bool localHostOnly) {
    return "<obj><att id=\"port\"><val>" + std::to_string(port) +
           "</val></att><att id=\"localHostOnly\"><val>" + (localHostOnly ? "true" : "false") +
           "</val></att></obj>";
}

// Info lines (start-up and shutdown) are traced from here on.
void traceInfo(AAPITestClient& client) {
    // In a helper a failed ASSERT leaves only the helper; the calling test records the failure and
    // goes on.
    ASSERT_EQ(apiPut(client, "/config/logging/general/logLevel", "<val>3</val>"), 200);
}

bool listening(const std::string& endpoint) {
    return shell("ss -ltnH").find(endpoint + " ") != std::string::npos;
}

}  // namespace

TEST(AgentOptions, TableOfOptions) {
    TempDir temp;
    AgentProcess agent(temp);
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    } cases[] = {
        {{"-v"}, 0, "Zovra Linux Agent version 6.0.687.2\n"},
        {{"--version"}, 0, "Zovra Linux Agent version 6.0.687.2\n"},
        {{"-h"}, 0, usage()},
        {{"--help"}, 0, usage()},
        {{"extra"}, 1, builtPath(ZOVRA_AGENT_BIN) + ": Illegal option -- extra\n" + usage()},
    };
    for (const auto& c : cases) {
        // Removed before the run so that text of an earlier one cannot count as this one's; the
        // comparison below is with the whole output.
        unlink(agent.path("out.txt").c_str());
        agent.start(c.args);
        EXPECT_EQ(agent.waitExit(), c.exitCode) << c.args[0];
        EXPECT_EQ(agent.output(), c.output) << c.args[0];
    }
    unlink(agent.path("out.txt").c_str());
    agent.start({"-x"});
    EXPECT_EQ(agent.waitExit(), 1);
    // For this option only the exit code and the presence of the usage text are fixed, not what
    // else is printed.
    EXPECT_NE(agent.output().find(usage()), std::string::npos) << agent.output();
    // The runs of the table used the same folders, so this speaks for them too.
    EXPECT_FALSE(exists(agent.dbFile())) << "no option error starts anything";
}

TEST(AgentOptions, SchemaAndDbPathOptionsSetTheEnvironment) {
    TempDir temp;
    AgentProcess agent(temp);
    const std::map<std::string, std::string> env = agent.environment(false);
    // The short and the long spelling of the same two options. The data folder is given with a
    // slash at its end, and db.xml must still land where dbFile() looks for it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-S", agent.path("etc"), "-D", agent.path("data") + "/"},
          std::vector<std::string>{"--schema_path", agent.path("etc"), "--db_path",
                                   agent.path("data") + "/"}}) {
        // Without this the second round would find the db.xml of the first, and its existence
        // would say nothing about the long options.
        unlink(agent.dbFile().c_str());
        agent.start(args, env, false);
        AAPITestClient client;
        ASSERT_TRUE(agent.connect(client)) << agent.output();
        EXPECT_GT(statusPort(client), 0) << "the schema came from the -S folder";
        EXPECT_TRUE(exists(agent.dbFile())) << "db.xml went to the -D folder";
        EXPECT_EQ(agent.terminate(), 0);
    }
}

TEST(AgentRun, FirstStartSecondStartAndShutdown) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();

    struct stat st;
    ASSERT_EQ(stat(agent.socketPath().c_str(), &st), 0);
    // The exact mode and group can be expected only where nss_wrapper supplies the group;
    // elsewhere the test settles for no access by others.
    if (agenttest::useNssWrapper()) {
        EXPECT_EQ(st.st_mode & 07777, 0770u);
        EXPECT_EQ(st.st_gid, agenttest::kZovraGid);
    } else {
        EXPECT_EQ(st.st_mode & 0007, 0u) << "never open to others";
    }

    DataSet agentConfig = apiGet(client, "/config/agent");
    ASSERT_NE(agentConfig, DataSet::NullDataSet);
    const std::string installDate = agentConfig.get("installDate").value();
    EXPECT_FALSE(installDate.empty());
    EXPECT_EQ(std::string(apiGet(client, "/config/device/hostname").value("")).empty(), false)
        << "the host name is filled in on the first start";
    EXPECT_EQ(agent.path("install/res/zovrad_api"), agent.socketPath());
    // The comparison is exact, so the pid file holds the bare number without a line end.
    EXPECT_EQ(slurp(agent.path("zovra-agent.pid")), std::to_string(agent.pid()));
    EXPECT_EQ(agentConfig.get("http/port").intValue(), 0) << "db.xml came from db-defaults.xml";

    // Has to come before the stop, or the shutdown line looked for below would not be traced.
    traceInfo(client);
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
    EXPECT_NE(agent.output().find("Shutting down..."), std::string::npos);

    // A new install date would differ from the first by the clock's second.
    const tDateTime installed{installDate};
    ASSERT_TRUE(installed.isValid()) << installDate;
    ASSERT_TRUE(agenttest::eventually([&] { return std::time(nullptr) > installed.seconds(); }));
    // The same folders are used again, so this start finds the db.xml of the first one.
    agent.start();
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    EXPECT_STREQ(apiGet(client, "/config/agent").get("installDate").value(), installDate.c_str())
        << "a second start keeps the install date";
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
}

TEST(AgentRun, SecondAgentOnTheSameFoldersExitsAndTheFirstServesOn) {
    TempDir temp;
    AgentProcess first(temp);
    first.start();
    AAPITestClient client;
    ASSERT_TRUE(first.connect(client)) << first.output();
    struct stat before;
    ASSERT_EQ(stat(first.socketPath().c_str(), &before), 0);

    // spawn gives the second process a handle of its own, so the first agent's process stays under
    // control of its object. Both write to the same output, which is why first.output() is
    // searched for the second one's message.
    std::unique_ptr<ChildProcess> second = first.spawn({}, first.environment());
    EXPECT_EQ(second->waitExit(20000), 1);
    EXPECT_NE(first.output().find("another agent is running"), std::string::npos);

    struct stat after;
    ASSERT_EQ(stat(first.socketPath().c_str(), &after), 0);
    // A socket file that was removed and bound again would be a new file, so the inode number
    // tells it from the old one.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the running agent's socket was not touched";
    EXPECT_GT(statusPort(client), 0) << "the first agent still answers";
    // The open connection would outlive a removed socket file, so a new client is needed to show
    // that the path still leads to the first agent.
    AAPITestClient another;
    ASSERT_TRUE(first.connect(another));
    EXPECT_GT(statusPort(another), 0);
    client.disconnect();
    another.disconnect();
    EXPECT_EQ(first.terminate(), 0);
}

TEST(AgentRun, DaemonWritesItsPidAndDetaches) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start({"-d"});
    // This waits for the process the test started, which is only the parent; the daemon's own pid
    // has to come from the pid file.
    EXPECT_EQ(agent.waitExit(), 0) << "the parent exits at once";
    AAPITestClient client;
    // Connecting first makes sure the daemon is up before its pid file and its /proc entries are
    // read.
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    const pid_t daemon = std::stoi(slurp(agent.path("zovra-agent.pid")));
    ASSERT_GT(daemon, 0);
    const std::string proc = "/proc/" + std::to_string(daemon);
    for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) {
        char target[256] = {};
        // readlink writes no terminating null. The zeroed buffer and the size less one keep the
        // target a proper string.
        ASSERT_GT(readlink((proc + fd).c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    EXPECT_NE(slurp(proc + "/status").find("Umask:\t0022"), std::string::npos);
    EXPECT_EQ(getsid(daemon), daemon) << "a session of its own";
    client.disconnect();
    // The agent object started the parent, which is gone, so the signal goes straight to the pid
    // from the file. Signal 0 then delivers nothing and merely fails once the process no longer
    // exists.
    kill(daemon, SIGTERM);
    EXPECT_TRUE(agenttest::eventually([&] { return kill(daemon, 0) != 0; })) << "SIGTERM ends the daemon";
}

TEST(AgentHttp, PortTableAgainstListenersAndStatus) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();

    // No port is configured yet, so this is the loopback listener the agent opens by itself. It
    // serves as the reference for the rest of the test.
    const int loopback = statusPort(client);
    ASSERT_GT(loopback, 0);
    EXPECT_EQ(statusPort(client, "globalPort"), -1);
    EXPECT_TRUE(listening("127.0.0.1:" + std::to_string(loopback)));

    HttpAnswer root = httpGet(loopback, "/");
    EXPECT_EQ(root.status, 307) << root.headers;
    EXPECT_NE(root.headers.find("/admingui/login-agent.html?target=/admingui/main-agent.html"), std::string::npos)
        << root.headers;

    const int port = freeLoopbackPort();
    // The last row has a number too large for a port and expects its low 16 bits: if port is
    // 40000, 105536 is configured and 40000 is listened on. It also follows the row open to all
    // addresses, so the listener must return to loopback.
    const struct {
        int configured;
        bool localHostOnly;
        std::string endpoint;
        int globalPort;
    } cases[] = {
        {port, true, "127.0.0.1:" + std::to_string(port), -1},
        {port, false, "0.0.0.0:" + std::to_string(port), port},
        {port + 65536, true, "127.0.0.1:" + std::to_string(port), -1},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(apiPut(client, "/config/agent/http", httpSettings(c.configured, c.localHostOnly)), 200);
        // Read straight after the answer to the PUT, without waiting, so the agent must have
        // switched its listeners before it answers.
        EXPECT_EQ(statusPort(client), port) << c.configured;
        EXPECT_EQ(statusPort(client, "globalPort"), c.globalPort) << c.configured;
        EXPECT_TRUE(listening(c.endpoint)) << c.endpoint << "\n" << shell("ss -ltnH");
        EXPECT_TRUE(listening("127.0.0.1:" + std::to_string(loopback)))
            << "the loopback listener keeps its port";
        EXPECT_EQ(httpGet(port, "/").status, 307);
    }

    // A port that is taken is dropped; the status falls back to the loopback port.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int taken = freeLoopbackPort();
    address.sin_port = htons(static_cast<uint16_t>(taken));
    // The holder binds and listens before the agent is told the port, so the agent's own attempt
    // must fail.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    // The setting itself is still accepted with 200; only the listener is missing, and that shows
    // in the status.
    ASSERT_EQ(apiPut(client, "/config/agent/http", httpSettings(taken, true)), 200);
    EXPECT_EQ(statusPort(client), loopback);
    close(holder);

    ASSERT_EQ(apiPut(client, "/config/agent/http", httpSettings(0, true)), 200);
    EXPECT_EQ(statusPort(client), loopback);
    // Port 0 means no configured listener, so the one from the table must be gone while the
    // loopback one stays.
    EXPECT_FALSE(listening("127.0.0.1:" + std::to_string(port)));
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
}

TEST(AgentRun, ServerEventsAreRegisteredAndConsumedOverTheSocket) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    // The param is put in as ready XML. Failures are noted with EXPECT because a lambda that
    // returns the body cannot use ASSERT, which returns without a value.
    auto post = [&client](const std::string& uri, const std::string& name, const std::string& param) {
        AAPITestResponse response;
        const std::string command = "<obj><att id=\"name\"><val>" + name +
                                    "</val></att><att id=\"param\">" + param + "</att></obj>";
        EXPECT_TRUE(client.request(AAPI_POST, uri, command, response)) << name;
        EXPECT_EQ(response.status, 200) << name << ": " << response.body;
        return response.body;
    };
    const std::string consumer = "<obj><att id=\"consumerId\"><val>tray</val></att></obj>";
    post("/status/serverEvents", "registerEvent",
         "<obj><att id=\"eventId\"><val>logLevelChanged</val></att>"
         "<att id=\"consumerId\"><val>tray</val></att></obj>");
    post("/config/device", "debug", "<obj><att id=\"level\"><val>3</val></att></obj>");
    // The order counts: "tray" has registered for the event, the debug command has raised it with
    // level 3, and consuming it now returns it as the answer.
    DataSet event = DataSet::fromXML(post("/status/serverEvents", "consumeEvent", consumer));
    EXPECT_STREQ(event.getAttributeNoThrow("eventId").value(""), "logLevelChanged");
    EXPECT_EQ(event.getAttributeNoThrow("params").getAttributeNoThrow("level").intValue(-1), 3);
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
}

TEST(AgentHttp, PagesOfTheNotConnectedMapAndTheNasRedirect) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    const int port = statusPort(client);
    ASSERT_GT(port, 0);

    // While the agent is attached to nothing, a page without a session is answered with 200 and a
    // short text, not with a redirect.
    HttpAnswer tray = httpGet(port, "/admingui/main-tray.html");
    EXPECT_EQ(tray.status, 200);
    EXPECT_EQ(tray.body, "<html>Not signed in.</html>") << "served only within a session";
    // A browser without a session is led to the sign-in page.
    HttpAnswer main = httpGet(port, "/admingui/main-agent.html");
    EXPECT_EQ(main.status, 200);
    EXPECT_EQ(main.body, "<html>Not signed in. <a href=\"login-agent.html\">Sign in</a></html>");
    HttpAnswer signIn = httpGet(port, "/admingui/login-agent.html");
    EXPECT_EQ(signIn.status, 200);
    EXPECT_NE(signIn.body.find("<form id=\"signIn\">"), std::string::npos) << signIn.body;

    // Attached to a NAS that is connected: the pages are the NAS's.
    ASSERT_EQ(apiPut(client, "/config/agent/serverType",
                     "<obj><att id=\"serverType\"><val>NAS</val></att></obj>"),
              200);
    // The test writes the connected state itself, so no machine has to exist at that address.
    ASSERT_EQ(apiPut(client, "/status/agent/internalStatus",
                     "<obj><att id=\"connected\"><val>true</val></att>"
                     "<att id=\"serverIP\"><val>10.0.0.5</val></att></obj>"),
              200);
    // httpGet reports the redirect and does not follow it; only the target in the headers matters.
    HttpAnswer redirected = httpGet(port, "/");
    EXPECT_EQ(redirected.status, 307);
    EXPECT_NE(redirected.headers.find("http://10.0.0.5"), std::string::npos) << redirected.headers;

    // Attached to a portal: normal operation sends a browser without a
    // session to the login page.
    ASSERT_EQ(apiPut(client, "/config/agent/serverType",
                     "<obj><att id=\"serverType\"><val>portal</val></att></obj>"),
              200);
    // The same page gave 200 at the top of this test. The server type alone decides here that it
    // now leads to the sign-in page.
    HttpAnswer login = httpGet(port, "/admingui/main-tray.html");
    EXPECT_EQ(login.status, 307);
    EXPECT_NE(login.headers.find("/admingui/login-agent.html"), std::string::npos) << login.headers;
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
}

TEST(AgentWeb, ArchiveIsUnpackedOnlyIntoAnAbsentFolder) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    EXPECT_TRUE(exists(agent.path("install/res/www/admingui/main-agent.html")));
    struct stat st;
    ASSERT_EQ(stat(agent.path("install/res/www").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    client.disconnect();
    // The agent must be down before its web folder is replaced, hence ASSERT and not EXPECT.
    ASSERT_EQ(agent.terminate(), 0);

    // An existing folder is used as it is, even when empty.
    ASSERT_EQ(system(("rm -rf " + agent.path("install/res/www") + " && mkdir " +
                      agent.path("install/res/www")).c_str()),
              0);
    agent.start();
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    EXPECT_FALSE(exists(agent.path("install/res/www/admingui")));
    client.disconnect();
    ASSERT_EQ(agent.terminate(), 0);
}

TEST(AgentWeb, DamagedArchiveEndsStartUp) {
    TempDir temp;
    AgentProcess agent(temp);
    // The text opens with the signature of a zip entry, so a look at the first bytes alone would
    // take it for an archive; the damage shows only in unpacking.
    temp.writeFile("install/res/gui.zip", "PK\x03\x04 not an archive");
    agent.start();
    // No signal is sent: the agent ends by itself, with code 1, and the line "Shutting down..."
    // shows that it still passes through its normal end.
    EXPECT_EQ(agent.waitExit(), 1);
    EXPECT_NE(agent.output().find("Unpacking web files\n"), std::string::npos) << agent.output();
    EXPECT_NE(agent.output().find("Shutting down..."), std::string::npos);
    EXPECT_FALSE(exists(agent.socketPath())) << "start-up ended before the modules";
}

TEST(AgentRun, LogFileOptionSendsTheTraceToTheLogFile) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start({"-l"});
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    EXPECT_TRUE(apiGet(client, "/status/debug/logToFile").boolValue());
    EXPECT_FALSE(apiGet(client, "/status/debug/telnetMode").boolValue());
    traceInfo(client);
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
    // Read only after the agent has ended, so its last line is in the file as well.
    const std::string log = slurp(agent.path("log/agent.log"));
    EXPECT_NE(log.find("Starting up Zovra Agent - version 6.0.687.2"), std::string::npos) << log;
    EXPECT_NE(log.find("Shutting down..."), std::string::npos) << log;
}

namespace {

// SQLite removes these two files when the last connection closes properly, so one left over means
// that the database was not closed in order.
bool logsClean(const std::string& dataDir) {
    return !exists(dataDir + "/.zovra/logs.db-wal") && !exists(dataDir + "/.zovra/logs.db-shm");
}

unsigned modeOf(const std::string& path) {
    struct stat st;
    // A missing file gives 0, which differs from the expected 0600 and so fails the check.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(AgentShutdown, SignalsEndTheAgentCleanlyAndTheNextStartRecoversNothing) {
    TempDir temp;
    AgentProcess agent(temp);
    const struct {
        int signal;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
    // Both rounds share their folders, so the second also starts on what the first one left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(agent.path("out.txt").c_str());
        agent.start({"-l"});
        AAPITestClient client;
        ASSERT_TRUE(agent.connect(client)) << agent.output();
        // The event log moves into its file under the data folder.
        EXPECT_TRUE(agenttest::eventually([&] { return exists(agent.path("data/.zovra/logs.db-wal")); }));
        // The files have to be seen now; otherwise their absence after the stop would not show
        // that the agent removed them.
        EXPECT_TRUE(exists(agent.path("zovra-agent.pid")));
        EXPECT_TRUE(exists(agent.path("install/res/naspipe")));
        client.disconnect();

        // Sent directly because the signal changes with the case.
        kill(agent.pid(), c.signal);
        EXPECT_EQ(agent.waitExit(), 0);
        const std::string log = slurp(agent.path("log/agent.log"));
        // The line names the signal, so a line from the round before could not pass for this one.
        EXPECT_NE(log.find(std::string(c.name) + " received: shutting down"), std::string::npos) << log;
        for (const char* left : {"zovra-agent.pid", "install/res/zovrad_api", "install/res/naspipe"})
            EXPECT_FALSE(exists(agent.path(left))) << left;
        EXPECT_TRUE(exists(agent.path("data/.zovra/logs.db")));
        EXPECT_TRUE(logsClean(agent.path("data"))) << "the event log was checkpointed and closed";
        for (const char* file : {"data/db.xml", "log/agent.log", "data/.zovra/logs.db"})
            EXPECT_EQ(modeOf(agent.path(file)), 0600u) << file;
    }
    // Started without -l, so the trace goes to the output, where the last check looks for signs of
    // a recovery.
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
    EXPECT_EQ(agent.output().find("recovered"), std::string::npos) << agent.output();
}

TEST(AgentRun, LogsOverTheSocketShowTheStartEntry) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    // The entry reaches the log through its asynchronous writer.
    auto startEntry = [](const DataSet& logs) {
        // Before the first entry is stored the answer may carry no list.
        DataSet list = logs == DataSet::NullDataSet ? DataSet::NullDataSet : logs.getAttributeNoThrow("logs");
        if (list == DataSet::NullDataSet) return DataSet::NullDataSet;
        // The entry is recognised by its class, wherever it stands in the list.
        for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it)
            if (std::string((*it).getClass()) == "AgentStartedUp") return *it;
        return DataSet::NullDataSet;
    };
    DataSet logs, entry;
    // The whole log is fetched anew on each attempt. Both variables live outside the lambda
    // because the checks below use the last answer, and the failure message prints it.
    ASSERT_TRUE(agenttest::eventually([&] {
        logs = apiGet(client, "/logs");
        entry = startEntry(logs);
        return entry != DataSet::NullDataSet;
    })) << DataSet::toXML(logs);
    const std::string xml = DataSet::toXML(logs);
    EXPECT_EQ(xml.find("***DONTCHANGE***"), std::string::npos) << xml;
    // With "false" the answer reaches the end of the log, so nothing was held back.
    EXPECT_STREQ(logs.get("hasMore").value(""), "false") << xml;
    EXPECT_GT(entry.get("id").intValue(), 0) << xml;
    EXPECT_FALSE(std::string(entry.get("time").value("")).empty()) << xml;
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
}

TEST(AgentRun, NetworkShareSettingsReachTheirListener) {
    TempDir temp;
    AgentProcess agent(temp);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    // Debug lines of the backup category.
    ASSERT_EQ(apiPut(client, "/config/logging/general/logLevel", "<val>2052</val>"), 200);
    // Comes after the log level, since the listener's line is traced at that level only. The value
    // true appears in the trace as 1.
    ASSERT_EQ(apiPut(client, "/config/cloudbackup/excludeNetworkShares", "<val>true</val>"), 200);
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
    EXPECT_NE(agent.output().find("Init /config/cloudbackup/excludeNetworkShares to 1"), std::string::npos)
        << agent.output();
}

namespace {

// A telnet client run as another user: it quits at the first prompt and
// prints everything it received.
std::string telnetAs(uid_t uid, int port) {
    // The script is placed in double quotes on a shell command line, so it may contain only single
    // quotes and no dollar signs or backquotes. An admitted client sends quit at the prompt and
    // reads until the agent closes; a refused one just reads to the end. The timeout of 30 seconds
    // keeps a silent agent from blocking the test.
    const std::string script =
        "import socket,sys\n"
        "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])),timeout=30)\n"
        "out=b''\n"
        "while True:\n"
        "    d=s.recv(4096)\n"
        "    if not d: break\n"
        "    out+=d\n"
        "    if out.endswith(b'WYX> '): s.sendall(b'quit\\r')\n"
        "sys.stdout.write(out.decode('latin-1'))\n";
    const std::string id = std::to_string(uid);
    // Extra groups are cleared so the client inherits none from root: membership can only come
    // from the agent's own look-up. Errors are sent to the result too, so that a failed check
    // shows them.
    return shell("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups /usr/bin/python3 -c \"" + script +
                 "\" " + std::to_string(port) + " 2>&1");
}

}  // namespace

TEST(AgentTelnet, OnlyRootAndGroupMembersGetASession) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    if (!agenttest::useNssWrapper() || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs libnss-wrapper and setpriv";
    TempDir temp;
    AgentProcess agent(temp);
    // Written before the start. Alice belongs to zovra through the member list, not through her
    // own group; bob has an account but no membership.
    temp.writeFile("passwd",
                   "root:x:0:0:root:/root:/bin/sh\n"
                   "alice:x:4243:4243:alice:/:/bin/false\n"
                   "bob:x:4244:4244:bob:/:/bin/false\n");
    temp.writeFile("group", "root:x:0:\nzovra:x:4242:alice\nalice:x:4243:\nbob:x:4244:\n");
    const int port = freeLoopbackPort();
    agent.start({"-t"}, {{"ZOVRA_TELNET_PORT", std::to_string(port)}});
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();
    ASSERT_TRUE(apiGet(client, "/status/debug/telnetMode").boolValue());

    // In order: alice, a member; bob, a known user outside the group; a user id without an entry
    // in passwd; and root, who is admitted although the group does not list him.
    const struct {
        uid_t uid;
        bool admitted;
    } cases[] = {{4243, true}, {4244, false}, {65534, false}, {0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        const std::string seen = telnetAs(c.uid, port);
        // Together with the next check this demands exactly one of the two: a prompt, or the
        // refusal.
        EXPECT_EQ(seen.find("WYX> ") != std::string::npos, c.admitted) << seen;
        EXPECT_EQ(seen.find("Access denied") != std::string::npos, !c.admitted) << seen;
    }
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
    EXPECT_NE(agent.output().find("refused user id 4244"), std::string::npos) << agent.output();
}

namespace {

// A name server a resolv.conf can name (see FakeDNSServer::onOwnAddress);
// it records the names asked and knows none.
class RecordingNameServer {
public:
    RecordingNameServer()
        : mServer(FakeDNSServer::onOwnAddress([this](const fakedns::Bytes& query) { return answer(query); })) {}

    std::string address() const { return mServer->address(); }

    // Returns a copy made under the lock, so the caller can search it while further queries come
    // in.
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> guard(mLock);
        return mAsked;
    }

private:
    std::vector<FakeDNSServer::Datagram> answer(const fakedns::Bytes& query) {
        std::lock_guard<std::mutex> guard(mLock);
        // Noted before the reply goes out, so a name is on record by the time its asker gets an
        // answer. The reply carries an empty list of records.
        mAsked.push_back(fakedns::questionName(query));
        return {{fakedns::reply(query, 0, {})}};
    }

    // The server's callback uses the lock and the list, so both are declared before mServer: they
    // exist when it is created and are destroyed after it.
    std::mutex mLock;
    std::vector<std::string> mAsked;
    std::unique_ptr<FakeDNSServer> mServer;
};

// Signs in to a server name nobody defined and expects both the agent's own
// look-up (its SRV name) and the platform's to reach the name server whose
// record `asked` reads.
void expectBothLookupsReach(AgentProcess& agent, AAPITestClient& client,
                            const std::function<std::vector<std::string>()>& asked) {
    // The result of the sign-in is ignored, since nobody serves that name; only the look-ups it
    // sets off matter.
    agenttest::signIn(client, "alice", "pw", "gone.test");
    const auto askedFor = [&](const std::string& name) {
        // The list is fetched again on each attempt because the two look-ups may arrive at
        // different times and in either order.
        const std::vector<std::string> names = asked();
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_TRUE(agenttest::eventually([&] { return askedFor("_zovra._tcp.gone.test"); })) << agent.output();
    EXPECT_TRUE(agenttest::eventually([&] { return askedFor("gone.test"); }))
        << "the platform's look-up went elsewhere\n" << agent.output();
}

}  // namespace

// A server name nobody defined: the agent's own look-up and the platform's
// (for names nss_wrapper's hosts file lacks) both ask the test's name server
// only, never the machine's.
TEST(AgentNames, AnUnknownServerNameIsAskedOfTheTestsNameServerOnly) {
    RecordingNameServer names;
    TempDir temp;
    AgentProcess agent(temp);
    std::ofstream(agent.path("resolv.conf")) << "nameserver " << names.address() << "\n";
    // resolv.conf has no field for a port, so the platform's look-up goes to port 53; the variable
    // points the agent's own look-up to the same one.
    agent.start({}, {{"ZOVRA_DNS_PORT", "53"}});
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();

    expectBothLookupsReach(agent, client, [&] { return names.asked(); });
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
}

// The same under the portal link's name server, which every portal test
// uses: the platform's look-up of a name no hosts file has reaches it too.
TEST(AgentNames, APortalLinksNameServerIsTheOneAsked) {
    TestPortal portal;
    AgentPortal link(portal);
    TempDir temp;
    AgentProcess agent(temp);
    // Has to precede the start. No resolv.conf and no DNS port are set here, as the link is to
    // bring its own name server.
    agent.usePortal(link);
    agent.start();
    AAPITestClient client;
    ASSERT_TRUE(agent.connect(client)) << agent.output();

    expectBothLookupsReach(agent, client, [&] { return link.asked(); });
    client.disconnect();
    EXPECT_EQ(agent.terminate(), 0);
}

// The tests' browser asks no name server either: a page naming a host that
// does not exist, in a browser whose resolv.conf names a recording server.
TEST(AgentNames, TheTestsBrowserAsksNoNameServer) {
    if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    RecordingNameServer names;
    TempDir temp;
    std::ofstream(temp / "resolv.conf") << "nameserver " << names.address() << "\n";
    WebTestServer page;
    WebTestServer::Answer probe;
    probe.headers = {"Content-Type: text/html"};
    // The image names a host that does not exist. Whichever way loading it ends, the script then
    // asks the page's server for /done.png, so that request marks the look-up attempt as finished.
    probe.body = "<html><body><script>var named = new Image();"
                 " named.onload = named.onerror = function () { new Image().src = '/done.png'; };"
                 " named.src = 'http://lookup-probe.test/x.png';</script></body></html>";
    page.answer("/probe.html", probe);
    ChildProcess::Launch launch = headlessChromium(temp / "profile", page.url("/probe.html"), temp / "chromium.txt");
    // The launcher's words go in front of Chromium's command line, so the browser is run by it and
    // sees this resolv.conf.
    std::vector<std::string> argv = resolvconf::launcher(temp / "resolv.conf");
    argv.insert(argv.end(), launch.argv.begin(), launch.argv.end());
    launch.argv = argv;
    ChildProcess browser(launch);

    EXPECT_TRUE(agenttest::eventually([&] {
        const std::vector<std::string> served = page.requests();
        return std::find(served.begin(), served.end(), "/done.png") != served.end();
    }, 120000)) << agenttest::slurp(temp / "chromium.txt");
    // This means something only after /done.png was served; before that, an empty list could
    // simply be too early.
    EXPECT_EQ(std::vector<std::string>(), names.asked());
}

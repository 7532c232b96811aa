// zovractl's status, debug-level, GUI-access, settings and raw commands run
// as a child against the fake agent: the requests they send, what they
// print where, and their exit status.
#include "cli/FormatXml.h"
#include "db/DataSet.h"
#include "tests/cli/ZovractlRunner.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Builds the XML text of an agent answer. A std::map holds the items, so attributes are added in
// key order rather than in the order a test writes them, and a repeated key counts once. Values go
// in as text: {"level", "63"} becomes an attribute level holding the characters 63.
std::string object(const std::map<std::string, std::string>& items) {
    DataSet ds(DataSet::OBJ);
    for (const auto& [name, value] : items) ds.set(name.c_str(), DataSet(value.c_str()));
    return DataSet::toXML(ds);
}

const char* const kStatusPath = "/status/uiStatusReport";

// A socket file at path whose socket is gone, as a killed agent leaves it.
bool leaveStaleSocket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    // The structure starts zeroed and the copy below stops one byte short of sun_path, so the name
    // stays terminated whatever its length. A longer path would be cut silently and the socket
    // bound under another name, so callers keep to short paths.
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Binding is what creates the file, and it fails if something already exists at that path, so
    // the caller must pass an unused name. There is deliberately no listen: a connection to the
    // file has to be refused.
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Closing releases the descriptor but does not unlink the file. A later connect therefore
    // finds the name and gets "Connection refused" instead of "No such file or directory".
    close(fd);
    return bound;
}

// GoogleTest makes a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to the next. Within a test they do: the loops below run many commands
// against one agent and look at the latest request with back().
class ZovractlCommandsTest : public ::testing::Test {
protected:
    ZovractlResult run(const std::vector<std::string>& args) { return runZovractl(args, agent.socketPath()); }
    // Suits only tests that have sent a single request so far, since the agent keeps them all. It
    // uses EXPECT because ASSERT cannot be used in a function that returns a value; with nothing
    // recorded it hands back a default request, so that back() is not called on an empty list.
    FakeAgentRequest onlyRequest() {
        const auto requests = agent.requests();
        EXPECT_EQ(1u, requests.size());
        return requests.empty() ? FakeAgentRequest{} : requests.back();
    }

    // Must stay declared before the agent, whose socket path is built from it. Members are
    // destroyed in reverse order, so the agent also goes before the directory that holds its
    // socket.
    TempDir mTemp;
    FakeAgent agent{mTemp / "api"};
};

TEST_F(ZovractlCommandsTest, StatusPrintsTheReport) {
    // The cases pin which attribute wins. connDescription replaces connected on the status line,
    // and displayMsg gives a "Backup status" line in place of the last backup line. The last
    // backup line appears for "Connected" but not for "Not connected", even when taskDescription
    // is set. With sync disabled, serverType portal shows the sync mark while NAS does not, and
    // suspended must be "true" for the backup mark. A missing username leaves its line empty.
    const struct {
        std::map<std::string, std::string> report;
        std::string out;
    } cases[] = {
        {{{"connected", "Not connected"}, {"username", "bob"}, {"taskDescription", "ignored"}},
         "Status             : Not connected  \nUsername           : bob\n"},
        {{{"connected", "Connected"}, {"connDescription", "Connected to srv"}, {"displayMsg", "Running 5%"}},
         "Status             : Connected to srv  \nUsername           : \nBackup status      : Running 5%\n"},
        {{{"connected", "Connected"}},
         "Status             : Connected  \nUsername           : \nLast backup status : Backup has not run yet\n"},
        {{{"connected", "Connected"}, {"taskDescription", "Completed"}},
         "Status             : Connected  \nUsername           : \nLast backup status : Completed\n"},
        {{{"connected", "X"}, {"serverType", "portal"}, {"CloudSyncMode", "disabled"}, {"suspended", "true"}},
         "Status             : X  [ backup suspended ] [ sync suspended ]\nUsername           : \n"},
        {{{"connected", "X"}, {"serverType", "NAS"}, {"CloudSyncMode", "disabled"}, {"suspended", "false"}},
         "Status             : X  \nUsername           : \n"},
    };
    for (const auto& c : cases) {
        // Method 3 carries a named command in its body, so the script is given the name
        // statusReport as well as the path. The answer is scripted anew before each run.
        agent.script(3, kStatusPath, {{200, object(c.report)}}, "statusReport");
        const ZovractlResult result = run({"status"});
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.exit);
    }
    const auto requests = agent.requests();
    // An ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(FormatXml::formatStatusReport(), requests.back().body);
    // The comparison above takes its expected text from the formatter itself, so it would follow a
    // change made there. The fixed length of 99 bytes makes a change in the size of the request
    // show up.
    EXPECT_EQ(99u, requests.back().body.size());
}

TEST_F(ZovractlCommandsTest, FailedRequestsGoToStandardError) {
    // Exit status 4 means the agent answered but the answer was a failure or unusable; 5 means no
    // answer came. An error report yields its msg, while an error body that is not XML yields a
    // bare "Failed". With status 200, broken XML and an empty body are still failures, each with
    // its own wording. The last answer's final flag makes the agent end the exchange without
    // replying.
    const struct {
        FakeAgentAnswer answer;
        std::string errStart;
        int exit;
    } cases[] = {
        {{500, "<obj class=\"ErrorReport\"><att id=\"msg\"><val>boom</val></att></obj>"}, "Failed: boom\n", 4},
        {{500, "not xml"}, "Failed\n", 4},
        {{200, "<obj"}, "Failed: ", 4},
        {{200, ""}, "Connection to server failed\n", 4},
        {{200, "", 0, true}, "The agent at " + agent.socketPath() + " ended the exchange without an answer\n", 5},
    };
    for (const auto& c : cases) {
        agent.script(3, kStatusPath, {c.answer}, "statusReport");
        const ZovractlResult result = run({"status"});
        EXPECT_EQ("", result.out) << c.errStart;
        // rfind with position 0 can match only at the start, so this tests a prefix. The table
        // gives just the beginning because the text after "Failed: " for broken XML is not fixed
        // here.
        EXPECT_EQ(0u, result.err.rfind(c.errStart, 0)) << result.err;
        EXPECT_EQ(c.exit, result.exit) << c.errStart;
    }
}

// Every command, with no agent at the socket's path or none listening on the
// socket (what an agent that was killed leaves), names the socket and the
// system's reason on standard error and exits 5; the two that need no agent
// do their work.
TEST_F(ZovractlCommandsTest, EveryCommandNamesTheSocketItCannotReach) {
    // A real directory, so that a missing folder cannot be the reason why a command given -f
    // fails.
    const std::string folder = mTemp / "folder";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    // signin appears with and without credentials. Both must give the same socket message and
    // print nothing else, so a missing user or password must not be asked for or complained about
    // first.
    const std::vector<std::vector<std::string>> commands = {
        {"signin", "-u", "a", "-p", "pw", "srv"}, {"signin", "srv"}, {"signout"},
        {"backup-add", "-f", folder}, {"backup-remove", "-f", folder}, {"backup-start"},
        {"backup-start", "--background"}, {"backup-stop"}, {"backup-stop", "--background"},
        {"backup-suspend"}, {"backup-unsuspend", "--background"}, {"sync-add", "-f", folder},
        {"sync-remove", "-f", folder}, {"sync-start"}, {"sync-start", "--name", "x"},
        {"sync-stop", "--name", "x"}, {"sync-suspend"}, {"sync-unsuspend"}, {"gui-access", "--all"},
        {"status"}, {"command", "show", "/config/device/hostname"},
        {"command", "exec", "/status/sync", "restorestart", "restoreRootFolder", "/root/restored"},
        {"settings", "re-auth", "--timer", "never"}, {"dbg"}, {"dbg", "info"},
    };
    const std::string missing = mTemp / "missing";
    const std::string unheard = mTemp / "unheard";
    ASSERT_TRUE(leaveStaleSocket(unheard));
    // A refused connection is tried again for some seconds (an agent may be
    // restarting): a few commands of each kind of exchange stand for all.
    const std::vector<std::vector<std::string>> few = {{"status"}, {"backup-start"}, {"sync-stop", "--name", "x"}};
    // The command lists are held by reference, so both must be declared before this table and
    // outlive it. The missing path goes through the full list, the refused one through the short
    // list only.
    const struct {
        std::string socket;
        std::string reason;
        const std::vector<std::vector<std::string>>& commands;
    } places[] = {{missing, "No such file or directory", commands}, {unheard, "Connection refused", few}};
    for (const auto& place : places) {
        for (const auto& args : place.commands) {
            const ZovractlResult result = runZovractl(args, place.socket);
            EXPECT_EQ("", result.out) << args[0];
            // The whole text is compared, so a prompt, a usage text or a second message on
            // standard error would fail the test too. The reasons are the system's own English
            // error texts.
            EXPECT_EQ("Cannot reach the agent at " + place.socket + ": " + place.reason +
                          ". Check that the service is up\n",
                      result.err)
                << args[0];
            EXPECT_EQ(5, result.exit) << args[0];
        }
        for (const char* word : {"--version", "--help"}) {
            const ZovractlResult result = runZovractl({word}, place.socket);
            // Wrapping the literal in std::string makes == compare characters and not pointers. A
            // find result of 0 means the output begins with the text: help opens with an empty
            // line before its usage, the version with the program's name.
            EXPECT_EQ(0u, result.out.find(word == std::string("--help") ? "\nUsage: zovractl" : "zovractl "))
                << result.out;
            EXPECT_EQ("", result.err);
            EXPECT_EQ(0, result.exit);
        }
    }
}

// Tests run as root, which every socket admits: the user here is nobody.
TEST_F(ZovractlCommandsTest, RefusedUserIsToldWhichGroupAdmitsThem) {
    // The child has to give up root before it connects, and setpriv does that. Where the tool is
    // absent the test is skipped, not failed.
    if (system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is not installed";
    // The unprivileged user must be able to pass through the directory. Otherwise the same
    // "Permission denied" would come from the directory, and the socket's own mode would not be
    // tested.
    ASSERT_EQ(0, chmod(mTemp.path().c_str(), 0755));
    ASSERT_EQ(0, chown(agent.socketPath().c_str(), 0, 0));
    // Connecting to a Unix socket needs write permission on its file. Mode 0770 grants that to
    // owner and group only, and the root group set above is the one the message must name.
    ASSERT_EQ(0, chmod(agent.socketPath().c_str(), 0770));
    // Changing the user and group ids is not enough: supplementary groups inherited from root
    // could still include the socket's group and let the child in, hence --clear-groups.
    const ZovractlResult result = runZovractl({"status"}, agent.socketPath(), "", "",
                                              {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Cannot reach the agent at " + agent.socketPath() +
                  ": Permission denied. The socket admits only root and the members of group root (usermod -aG root "
                  "USER, then log in again)\n",
              result.err);
    EXPECT_EQ(5, result.exit);
    // The system turns the connection away at connect, so the agent must not have seen one at all.
    EXPECT_EQ(0, agent.connectionsAccepted());
}

TEST_F(ZovractlCommandsTest, DebugLevel) {
    // The agent gives the level in decimal and zovractl shows it in hexadecimal: 63 is 3 * 16 +
    // 15, hence 0x3f.
    agent.script(3, "/config/device", {{200, object({{"level", "63"}})}}, "getCurrentLogLevel");
    const ZovractlResult shown = run({"dbg"});
    EXPECT_EQ("Current Log Level: 0x3f\n", shown.out);
    EXPECT_EQ(0, shown.exit);

    // The agent answers a new level with an empty body; the level then in
    // effect is asked for and shown.
    agent.script(3, "/config/device", {{200, ""}}, "debug");
    // Both exchanges use the same method and path, and only the command name tells them apart. The
    // empty answer belongs to debug, the level 7 to the query that follows.
    agent.script(3, "/config/device", {{200, object({{"level", "7"}})}}, "getCurrentLogLevel");
    const ZovractlResult set = run({"dbg", "info", "debug"});
    EXPECT_EQ("Current Log Level: 0x7\n", set.out);
    EXPECT_EQ("", set.err);
    EXPECT_EQ(0, set.exit);
    const auto requests = agent.requests();
    // Guards the index below: with fewer than two requests, size() - 2 would wrap round to a huge
    // number.
    ASSERT_LE(2u, requests.size());
    EXPECT_STREQ("getCurrentLogLevel", DataSet::fromXML(requests.back().body).get("name").value());
    // The last request asks for the level, so the one before it must be the change. Together the
    // two checks fix the order: set first, then read back.
    const DataSet body = DataSet::fromXML(requests[requests.size() - 2].body);
    EXPECT_STREQ("debug", body.get("name").value());
    // The level names travel as a list of words in the order typed. The 0x7 printed earlier comes
    // from the agent's answer and is not worked out from these words.
    const DataSet levels = body.get("param/levels");
    ASSERT_TRUE(levels.isType(DataSet::LIST));
    EXPECT_STREQ("info", levels.get(0).value());
    EXPECT_STREQ("debug", levels.get(1).value());
}

TEST_F(ZovractlCommandsTest, GuiAccess) {
    // The node says localhost only, so the value is the reverse of the option: --all sends false
    // and --localhost sends true. The sentence printed follows the answer, and an empty answer
    // gives just "Operation finished". The older spelling guiAccessAll means --all when it has no
    // option, whereas gui-access insists on one.
    const struct {
        std::vector<std::string> args;
        std::string sent;
        std::string answer;
        std::string out;
    } cases[] = {
        {{"gui-access", "--all"}, "<val>false</val>", "<val>false</val>", "All users have access to GUI\n"},
        {{"gui-access", "--localhost"}, "<val>true</val>", "<val>true</val>",
         "Only users on localhost have access to GUI\n"},
        {{"guiAccessAll"}, "<val>false</val>", "", "Operation finished\n"},
        {{"guiAccessAll", "--localhost"}, "<val>true</val>", "<val>true</val>",
         "Only users on localhost have access to GUI\n"},
    };
    for (const auto& c : cases) {
        agent.script(1, "/config/agent/http/localHostOnly", {{200, c.answer}});
        const ZovractlResult result = run(c.args);
        EXPECT_EQ(c.out, result.out) << c.args[0];
        EXPECT_EQ(0, result.exit);
        EXPECT_EQ(c.sent, agent.requests().back().body);
    }
    // Neither option and both at once are the same usage error. The message must come first,
    // followed by the usage of this command, with exit status 1.
    for (const auto& args : std::vector<std::vector<std::string>>{{"gui-access"}, {"gui-access", "--all", "--localhost"}}) {
        const ZovractlResult result = run(args);
        EXPECT_EQ("", result.out);
        EXPECT_EQ(0u, result.err.find("Select one of the options --all --localhost. See --help for more details\n"
                                      "\nUsage: zovractl gui-access --all | --localhost\n"))
            << result.err;
        EXPECT_EQ(1, result.exit);
    }
}

TEST_F(ZovractlCommandsTest, ReAuthTimers) {
    const std::string timers = "/config/cloudsync/timeouts/";
    // Each option writes its own node under the timeouts path. "never" in either case becomes -1,
    // other values go out as typed, the value may follow a space or an equals sign, and the word
    // re-auth is matched without regard to case.
    const struct {
        std::vector<std::string> args;
        std::string path;
        std::string body;
    } cases[] = {
        {{"settings", "re-auth", "--timer", "never"}, "reAuthGeneralTimer", "<val>-1</val>"},
        {{"settings", "re-auth", "--timer=600"}, "reAuthGeneralTimer", "<val>600</val>"},
        {{"settings", "re-auth", "--signout", "600"}, "reAuthSignOutTimer", "<val>600</val>"},
        {{"settings", "Re-Auth", "--network-loss", "NEVER"}, "reAuthNetworkLostTimer", "<val>-1</val>"},
    };
    for (const auto& c : cases) {
        // The scripted answer repeats the value being sent, which is what makes zovractl print OK.
        agent.script(1, timers + c.path, {{200, c.body}});
        const ZovractlResult result = run(c.args);
        EXPECT_EQ("OK\n", result.out) << c.body;
        EXPECT_EQ(0, result.exit);
        EXPECT_EQ(c.body, agent.requests().back().body);
    }

    // Here the agent answers 5 to a request for 7. A value other than the one sent is no success:
    // the answer goes to standard error as received and the exit status is 5.
    agent.script(1, timers + "reAuthGeneralTimer", {{200, "<val>5</val>"}});
    const ZovractlResult other = run({"settings", "re-auth", "--timer", "7"});
    EXPECT_EQ("", other.out);
    EXPECT_EQ("<val>5</val>\n", other.err);
    EXPECT_EQ(5, other.exit);

    // Counted before the rejected commands and compared after them, which shows that they were
    // turned down without sending anything.
    const size_t sent = agent.requests().size();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"settings", "re-auth", "--timer", "1", "--signout", "2"}, {"settings", "RE-AUTH"}}) {
        const ZovractlResult result = run(args);
        // The message repeats the words as typed, so "RE-AUTH" stays in capitals. Two timer
        // options in one command are refused just like none.
        EXPECT_EQ(0u, result.err.find(args[0] + " " + args[1] +
                                      " command must have --signout or --network-loss or --timer option.\n"))
            << result.err;
        EXPECT_EQ(1, result.exit);
    }
    EXPECT_EQ(sent, agent.requests().size());
}

TEST_F(ZovractlCommandsTest, RawCommandRejectsBadOptions) {
    TempDir files;
    files.writeFile("body.xml", "<val>x</val>");
    // The rules by verb: show and del take neither value nor file, set takes exactly one value or
    // a file, exec needs arguments or a file, and --secret goes with exec and arguments only. The
    // messages repeat the verb as typed, as with DEL. missing.xml is never written, so that case
    // names a file that does not exist.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"command", "show", "config/device"}, "The path must start with a '/' (e.g. /config/device/hostname)\n"},
        {{"command", "set", "/a", "x", "--file", files / "body.xml"},
         "Can't use Arguments and --file option at the same time\n"},
        {{"command", "show", "/a", "x"}, "show command should not have Arguments nor --file option\n"},
        {{"command", "DEL", "/a", "--file", files / "body.xml"}, "DEL command should not have Arguments nor --file option\n"},
        {{"command", "exec", "/a"}, "exec command must also have Arguments or --file option\n"},
        {{"command", "set", "/a"}, "set command must have one value or --file option\n"},
        {{"command", "set", "/a", "x", "y"}, "set command must have one value or --file option\n"},
        {{"command", "set", "/a", "--file", files / "missing.xml"}, "Wrong path to file in --file option\n"},
        {{"command", "show", "/a", "--secret", "s"}, "The --secret option goes with exec and Arguments only\n"},
        {{"command", "exec", "/a", "--file", files / "body.xml", "--secret", "s"},
         "The --secret option goes with exec and Arguments only\n"},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = run(c.args);
        EXPECT_EQ("", result.out);
        EXPECT_EQ(0u, result.err.find(c.message + "\nUsage: zovractl command show|set|exec|add|del PATH"))
            << result.err;
        EXPECT_EQ(1, result.exit);
    }
    // The agent is new for this test, so an empty list covers all the cases above: options are
    // checked before anything is sent.
    EXPECT_TRUE(agent.requests().empty());
}

TEST_F(ZovractlCommandsTest, RawCommandRequests) {
    TempDir files;
    files.writeFile("body.xml", "<obj><att id=\"a\"><val>1</val></att></obj>");
    const std::string path = "/config/x";
    // The methods are 1 for set, 2 for del and 3 for both exec and add, which differ by the type
    // in the body: user-defined or db. For set, NULL and ready XML go out untouched, while plain
    // text is escaped and wrapped, so R&D becomes <val>R&amp;D</val>. In add, one argument is the
    // parameter itself and two form an object, so k and v give an attribute k holding v.
    const struct {
        std::vector<std::string> args;
        int method;
        std::string body;
        std::string out;
    } cases[] = {
        {{"command", "set", path, "NULL"}, 1, "NULL", "Setting /config/x (Success)\n"},
        {{"command", "set", path, "<val>x</val>"}, 1, "<val>x</val>", "Setting /config/x (Success)\n"},
        {{"command", "set", path, "R&D"}, 1, "<val>R&amp;D</val>", "Setting /config/x (Success)\n"},
        {{"command", "set", path, "--file", files / "body.xml"}, 1, "<obj><att id=\"a\"><val>1</val></att></obj>",
         "Setting /config/x (Success)\n"},
        {{"command", "del", path}, 2, "", "Deleting /config/x (Success)\n"},
        {{"command", "exec", path, "go"}, 3,
         "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>go</val></att></obj>", "answer\n"},
        {{"command", "exec", path, "go", "p"}, 3,
         "<obj><att id=\"type\"><val>user-defined</val></att><att id=\"name\"><val>go</val></att>"
         "<att id=\"param\"><val>p</val></att></obj>",
         "answer\n"},
        {{"command", "add", path, "v"}, 3,
         "<obj><att id=\"type\"><val>db</val></att><att id=\"name\"><val>add</val></att>"
         "<att id=\"param\"><val>v</val></att></obj>",
         "Adding /config/x (Success)\n"},
        {{"command", "add", path, "k", "v"}, 3,
         "<obj><att id=\"type\"><val>db</val></att><att id=\"name\"><val>add</val></att>"
         "<att id=\"param\"><obj><att id=\"k\"><val>v</val></att></obj></att></obj>",
         "Adding /config/x (Success)\n"},
    };
    for (const auto& c : cases) {
        // Only exec is scripted under a command name. All cases get the body "answer", but exec
        // alone prints it; the others report the path and success.
        agent.script(c.method, path, {{200, "answer"}}, c.method == 3 && c.args[1] == "exec" ? "go" : "");
        const ZovractlResult result = run(c.args);
        EXPECT_EQ(c.out, result.out) << c.args[1];
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.exit);
        EXPECT_EQ(c.method, agent.requests().back().method);
        EXPECT_EQ(c.body, agent.requests().back().body);
    }
}

TEST_F(ZovractlCommandsTest, RawExecParameters) {
    agent.script(3, "/config/x", {{200, ""}}, "go");
    // Arguments after the command name are read in pairs: x with "a,b,,c", then y with NULL. The
    // final "lone" has no partner and is left out, unlike a sole argument, which becomes the whole
    // parameter.
    const ZovractlResult result = run({"command", "exec", "/config/x", "go", "x", "a,b,,c", "y", "NULL", "lone"});
    EXPECT_EQ(0, result.exit) << result.err;
    const DataSet param = DataSet::fromXML(agent.requests().back().body).get("param");
    const DataSet x = param.get("x");
    ASSERT_TRUE(x.isType(DataSet::LIST));
    EXPECT_STREQ("a", x.get(0).value());
    EXPECT_STREQ("b", x.get(1).value());
    EXPECT_STREQ("c", x.get(2).value());
    // Commas split the value into a list and the empty piece between the two adjacent commas is
    // dropped, so there are three entries and not four.
    EXPECT_TRUE(x.listLenEquals(3));
    EXPECT_TRUE(param.isExist("y"));
    EXPECT_FALSE(param.isExist("lone"));
}

// The secret parameter is read from piped standard input without a prompt
// and joins the other parameters; none ends the command before any request.
TEST_F(ZovractlCommandsTest, RawExecReadsTheSecretParameterFromAPipe) {
    agent.script(3, "/config/x", {{200, ""}}, "go");
    // The last argument is the child's standard input. The line's newline ends the secret and is
    // not part of it, while the space inside is kept.
    const ZovractlResult sent =
        runZovractl({"command", "exec", "/config/x", "go", "mode", "m", "--secret", "key"}, agent.socketPath(),
                    "s3cret phrase\n");
    EXPECT_EQ(0, sent.exit) << sent.err;
    EXPECT_EQ("", sent.err);
    const DataSet param = DataSet::fromXML(onlyRequest().body).get("param");
    EXPECT_STREQ("m", param.get("mode").value());
    EXPECT_STREQ("s3cret phrase", param.get("key").value());

    // No input is supplied this time, so reading the secret meets the end of the input. The
    // message names the parameter as given on the command line, here key.
    const ZovractlResult none = run({"command", "exec", "/config/x", "go", "--secret", "key"});
    EXPECT_EQ("", none.out);
    EXPECT_EQ("No key given (standard input ended)\n", none.err);
    EXPECT_EQ(4, none.exit);
    // Still the one request from the first run, so the second ended before sending.
    EXPECT_EQ(1u, agent.requests().size());
}

// On a terminal the secret is asked for and typed without echo.
TEST_F(ZovractlCommandsTest, RawExecAsksForTheSecretParameterOnATerminal) {
    agent.script(3, "/config/x", {{200, ""}}, "go");
    // A carriage return is what the Enter key sends on a terminal. It must end the input without
    // becoming part of the value.
    const ZovractlResult sent = runZovractlOnTerminal({"command", "exec", "/config/x", "go", "--secret", "key"},
                                                      agent.socketPath(), "Qx7 phrase\r", "Enter key: ");
    EXPECT_EQ(0, sent.exit) << sent.out;
    EXPECT_NE(std::string::npos, sent.out.find("Enter key: ")) << sent.out;
    // Looks for the first characters only, so even a partial echo of the secret is caught.
    EXPECT_EQ(std::string::npos, sent.out.find("Qx7")) << sent.out;
    EXPECT_STREQ("Qx7 phrase", DataSet::fromXML(onlyRequest().body).get("param").get("key").value());
}

TEST_F(ZovractlCommandsTest, RawShowPrintsValuesAndIndentedObjects) {
    const std::string obj = "<obj><att id=\"a\"><val>1</val></att></obj>";
    // A plain value is printed without its tags. An object is indented under an XML declaration
    // unless --no-pretty-xml asks for it as received. Text that does not parse is printed
    // unchanged and still exits 0, unlike status, which treats it as a failure.
    const struct {
        std::vector<std::string> args;
        std::string answer;
        std::string out;
    } cases[] = {
        {{"command", "show", "/config/device/hostname"}, "<val>host</val>", "host\n"},
        {{"command", "SHOW", "/config/device/hostname"}, "<val>host</val>", "host\n"},
        {{"command", "show", "/config/device/hostname", "--no-pretty-xml"}, obj, obj + "\n"},
        {{"command", "show", "/config/device/hostname"}, obj,
         "<?xml version=\"1.0\"?>\n<obj>\n  <att id=\"a\">\n    <val>1</val>\n  </att>\n</obj>\n"},
        {{"command", "show", "/config/device/hostname"}, "<obj", "<obj\n"},
        // An empty value, and a node without one (the agent's empty
        // answer), show as an empty line.
        {{"command", "show", "/status/sync/backupTaskId"}, "<val></val>", "\n"},
        {{"command", "show", "/status/sync/backupTaskId"}, "", "\n"},
    };
    for (const auto& c : cases) {
        // Element 2 of the arguments is the path in every case, since the options come after it.
        // Method 0 is the read that show sends, whatever the case of the verb.
        agent.script(0, c.args[2], {{200, c.answer}});
        const ZovractlResult result = run(c.args);
        EXPECT_EQ(c.out, result.out) << c.answer;
        EXPECT_EQ("", result.err) << c.answer;
        EXPECT_EQ(0, result.exit);
        EXPECT_EQ(0, agent.requests().back().method);
    }
}

}  // namespace

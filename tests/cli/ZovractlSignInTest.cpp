// zovractl's sign-in and sign-out run as a child against the fake agent,
// which scripts the agent's sign-in task.
#include "tests/cli/ZovractlRunner.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace {

// Runs the command-line tool against scripted agent answers and checks what it prints, its exit
// status and the requests it made. The fixture scripts the agent's usual replies, a test adds the
// answers of the sign-in task at this path, and a child process then does the sign-in or sign-out.
// The attachServer reply hands the path to the child, which reads the task until its status is
// completed or failed. The scripted answers are used up in order and the last one keeps being
// served, so the order of runs within a test matters.
const char* const kTask = "/proc/bgtasks/7";

// Builds a task report as the agent would send it. The result argument is spliced in as raw markup
// after the status, so it must be a whole att element or empty. The texts are not escaped either
// and must hold no markup of their own.
std::string task(const std::string& status, const std::string& description, const std::string& result = "") {
    return "<obj><att id=\"description\"><val>" + description + "</val></att><att id=\"status\"><val>" + status +
           "</val></att>" + result + "</obj>";
}

class ZovractlSignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These are the replies a plain sign-in or sign-out needs: an empty one to dettachServer,
        // the task's path to attachServer, and the wizard status that is written after a
        // successful sign-in. Tests add the task's answers and, where needed, the portal query or
        // status report.
        agent.script(3, "/status/agent", {{200, ""}}, "dettachServer");
        agent.script(3, "/status/agent", {{200, std::string("<val>") + kTask + "</val>"}}, "attachServer");
        agent.script(1, "/config/agent/setupWizardStatus", {{200, "<val>finished</val>"}});
    }
    ZovractlResult run(const std::vector<std::string>& args, const std::string& input = "") {
        return runZovractl(args, agent.socketPath(), input);
    }
    // Reduces the agent's log to one line per request, so that a whole run can be compared with a
    // list. A command becomes its path and name; a request without a name attribute keeps its full
    // body, which leaves a trailing space after the path when the body is empty.
    std::vector<std::string> commandsSent() {
        std::vector<std::string> names;
        for (const auto& r : agent.requests()) {
            // The marker is 20 characters long, so the name starts at offset at + 20 and runs up
            // to the next '<'. With the marker at 5 and the name attachServer, that '<' is at 37
            // and the length is 37 - 25 = 12.
            const size_t at = r.body.find("<att id=\"name\"><val>");
            names.push_back(r.path + " " +
                            (at == std::string::npos ? r.body : r.body.substr(at + 20, r.body.find('<', at + 20) - at - 20)));
        }
        return names;
    }

    // Must stay declared before the agent: members are built in this order and destroyed in
    // reverse, so the directory exists before the agent is given a path in it and outlives the
    // agent.
    TempDir mTemp;
    FakeAgent agent{mTemp / "api"};
};

TEST_F(ZovractlSignInTest, SignsInAndFollowsTheTask) {
    // Three answers for three polls. The child goes on reading while the status is running and
    // stops at completed, which is why the expected list below holds the task's path exactly three
    // times.
    agent.script(0, kTask,
                 {{200, task("running", "Connecting to the portal")},
                  {200, task("running", "Signing in")},
                  {200, task("completed", "Done")}});
    const ZovractlResult result = run({"signin", "-u", "a", "-p", "pw", "srv"});
    EXPECT_EQ("", result.out);
    // The descriptions are progress and go to standard error, one line per report, while standard
    // output stays empty.
    EXPECT_EQ("Connecting to the portal\nSigning in\nDone\n", result.err);
    EXPECT_EQ(0, result.exit);
    // No sign-out first: the agent replaces a sign-in only once the new one succeeded.
    const std::vector<std::string> expected = {"/status/agent attachServer",
                                               std::string(kTask) + " ", std::string(kTask) + " ",
                                               std::string(kTask) + " ",
                                               "/config/agent/setupWizardStatus <val>finished</val>"};
    EXPECT_EQ(expected, commandsSent());
    // The attach request comes first because the user and password were given as options, so
    // nothing has to be asked beforehand.
    const std::string login = agent.requests()[0].body;
    EXPECT_NE(std::string::npos, login.find("<val>pw</val>"));
    EXPECT_NE(std::string::npos, login.find("<val>srv</val>"));
}

TEST_F(ZovractlSignInTest, FailedTaskReportsItsCode) {
    // The task's own result carries the reason. The code LoginFailure inside it becomes the
    // sentence "Login failure", printed after the description and a blank line.
    agent.script(0, kTask,
                 {{200, task("failed", "Failed", "<att id=\"result\"><obj><att id=\"rc\"><val>LoginFailure</val>"
                                                  "</att></obj></att>")}});
    const ZovractlResult result = run({"signin", "-u", "a", "-p", "pw", "srv"});
    EXPECT_EQ("", result.out);
    EXPECT_EQ("Failed\n\nLogin failure (failed)\n", result.err);
    // Status 4 stands for a command that was understood but failed; a wrong command line ends with
    // 1, as the option tests below show.
    EXPECT_EQ(4, result.exit);
}

TEST_F(ZovractlSignInTest, ReplacementCandidates) {
    // The task completes, yet its result code announces a list of devices. That list is the answer
    // the user asked for, so it goes to standard output and the command ends with 0.
    agent.script(0, kTask,
                 {{200, task("completed", "Done",
                             "<att id=\"result\"><obj><att id=\"rc\"><val>GetReplacementCandidatesOK</val></att>"
                             "<att id=\"replacementCandidates\"><list>"
                             "<obj><att id=\"deviceUID\"><val>d1</val></att><att id=\"hostname\"><val>h1</val></att></obj>"
                             "<obj><att id=\"deviceUID\"><val>d2</val></att><att id=\"hostname\"><val>h2</val></att></obj>"
                             "</list></att></obj></att>")}});
    const ZovractlResult result = run({"signin", "-u", "a", "-p", "pw", "--replacelist", "srv"});
    EXPECT_EQ("This device was not found on srv. The following replacement candidates were found:\n\n"
              "d1\t[hostname: h1]\nd2\t[hostname: h2]\n\nUse the zovractl signin -r flag to select a replacement "
              "candidate\n",
              result.out);
    EXPECT_EQ(0, result.exit);
}

TEST_F(ZovractlSignInTest, ContradictingOptions) {
    // Both pairs exclude each other: a user name with an activation code, and listing the
    // candidates with picking one.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"signin", "-u", "a", "-c", "code", "srv"},
         "Choose one method, (user & password) or (activation code) run --help for more info.\n"},
        {{"signin", "-u", "a", "-p", "b", "--replacelist", "-r", "d1", "srv"},
         "Can not choose both, -r (replace device) and --replaceList (List device replace candidates) options.\n"},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = run(c.args);
        EXPECT_EQ("", result.out);
        // A find result of 0 means that the output begins with the message. The message ends its
        // own line, so the extra newline demands a blank line before the usage.
        EXPECT_EQ(0u, result.err.find(c.message + "\nUsage: zovractl signin")) << result.err;
        EXPECT_EQ(1, result.exit);
    }
    // One check after the loop covers both runs, since the agent's log is never emptied:
    // contradictions are found before anything is sent.
    EXPECT_TRUE(agent.requests().empty());
}

TEST_F(ZovractlSignInTest, MissingServer) {
    const ZovractlResult result = run({"signin"});
    EXPECT_EQ("", result.out);
    // These three texts may appear anywhere in the output; their order is not fixed here.
    EXPECT_NE(std::string::npos, result.err.find("zovractl: missing option <Server Address>\n")) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("\nUsage: zovractl signin")) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("\nDescription:\n  signin ")) << result.err;
    EXPECT_EQ(1, result.exit);
}

TEST_F(ZovractlSignInTest, AsksForWhatIsMissing) {
    agent.script(0, kTask, {{200, task("completed", "Done")}});
    // Two answers for two runs: the first run learns that the portal has web sign-on and the
    // second that it does not. Swapping the runs below would swap the prompts.
    agent.script(3, "/status/services",
                 {{200, "<obj><att id=\"result\"><obj><att id=\"hasWebSSO\"><val>true</val></att></obj></att></obj>"},
                  {200, "<obj><att id=\"result\"><obj><att id=\"hasWebSSO\"><val>false</val></att></obj></att></obj>"}},
                 "isWebSsoEnabled");
    // With web sign-on the child prints the activation address and reads a code from its input
    // instead of a user name and password.
    const ZovractlResult sso = run({"signin", "srv"}, "CODE42\n");
    EXPECT_EQ(0, sso.exit) << sso.err;
    EXPECT_EQ("Please activate the device in the following URL: https://srv/Portalia/activate?mode=cli\n"
              "Enter Activation Code: \nDone\n",
              sso.err);
    // Request 0 is the web sign-on query, so the attach that carries the code is request 1.
    EXPECT_NE(std::string::npos, agent.requests()[1].body.find("<val>CODE42</val>"));

    // Marks where the second run starts in the shared log. Its query sits at this index and its
    // attach one later.
    const size_t before = agent.requests().size();
    // The space in the password shows that the input line is taken whole, without its newline, and
    // not cut at the first blank.
    const ZovractlResult asked = run({"signin", "srv"}, "alice\nse cret\n");
    EXPECT_EQ(0, asked.exit) << asked.err;
    EXPECT_EQ("Enter Username: \nEnter Password: \nDone\n", asked.err);
    const std::string login = agent.requests()[before + 1].body;
    EXPECT_NE(std::string::npos, login.find("<val>alice</val>")) << login;
    EXPECT_NE(std::string::npos, login.find("<val>se cret</val>")) << login;
}

TEST_F(ZovractlSignInTest, PortalUnreachable) {
    // The query itself is answered with 200, but its rc reports a failed connection. The msg
    // beside it is what the user gets to read, and the exit status is 4.
    agent.script(3, "/status/services",
                 {{200, "<obj><att id=\"rc\"><val>connectFailure</val></att><att id=\"msg\"><val>No route</val>"
                        "</att></obj>"}},
                 "isWebSsoEnabled");
    const ZovractlResult result = run({"signin", "srv"});
    EXPECT_EQ("", result.out);
    EXPECT_EQ("No route\n", result.err);
    EXPECT_EQ(4, result.exit);
}

// A prompt that gets nothing refuses the command instead of sending an
// empty credential.
TEST_F(ZovractlSignInTest, NothingTypedSendsNoSignIn) {
    agent.script(3, "/status/services",
                 {{200, "<obj><att id=\"result\"><obj><att id=\"hasWebSSO\"><val>false</val></att></obj></att></obj>"}},
                 "isWebSsoEnabled");
    // Input that has ended and an empty line are told apart: "" gives the message with "standard
    // input ended", "\n" the one without it. In the last case the user name is read and the input
    // ends at the password prompt.
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    } cases[] = {
        {{"signin", "-u", "a", "srv"}, "", "Enter Password: \nNo password given (standard input ended)\n"},
        {{"signin", "-u", "a", "srv"}, "\n", "Enter Password: \nNo password given\n"},
        {{"signin", "srv"}, "", "Enter Username: \nNo user name given (standard input ended)\n"},
        {{"signin", "srv"},
         "alice\n",
         "Enter Username: \nEnter Password: \nNo password given (standard input ended)\n"},
    };
    // The command line was right: no usage follows.
    for (const auto& c : cases) {
        const ZovractlResult result = run(c.args, c.input);
        EXPECT_EQ("", result.out);
        EXPECT_EQ(c.message, result.err);
        EXPECT_EQ(4, result.exit);
    }
    // The log spans all four runs. An attachServer entry from one of them would differ from the
    // query's name and fail here.
    for (const std::string& sent : commandsSent()) EXPECT_EQ("/status/services isWebSsoEnabled", sent);
}

// The sign-out is sent only when the agent names a server; a portal that
// dropped the device still leaves its settings to clear. The command ends
// once the agent's report shows the device signed out, which may come a
// moment after the agent answered.
TEST_F(ZovractlSignInTest, SignOut) {
    const std::string connected =
        "<obj><att id=\"serverType\"><val>portal</val></att><att id=\"connected\"><val>Connected</val></att></obj>";
    // The server is still named but the device is no longer attached. This report is a reason to
    // send the sign-out and also counts as signed out afterwards, so one report serves both reads.
    const std::string dropped =
        "<obj><att id=\"serverType\"><val>portal</val></att><att id=\"connected\"><val>NotAttached</val></att></obj>";
    const std::string none =
        "<obj><att id=\"serverType\"><val></val></att><att id=\"connected\"><val>NotConfigured</val></att></obj>";
    const std::string report = "/status/uiStatusReport statusReport";
    const std::string dettach = "/status/agent dettachServer";
    // In the second case the first connected report leads to the sign-out, the second one still
    // shows the device signed in, and the third ends the wait: report, dettach, report, report.
    const struct {
        std::vector<std::string> reports;
        std::string out;
        std::string err;
        int exit;
        std::vector<std::string> sent;
    } cases[] = {
        {{connected, none}, "Successfully signed out\n", "", 0, {report, dettach, report}},
        {{connected, connected, none}, "Successfully signed out\n", "", 0, {report, dettach, report, report}},
        {{dropped}, "Successfully signed out\n", "", 0, {report, dettach, report}},
        {{none}, "", "Not signed in: nothing to sign out of\n", 4, {report}},
    };
    for (const auto& c : cases) {
        std::vector<FakeAgentAnswer> answers;
        for (const auto& body : c.reports) answers.push_back({200, body});
        agent.script(3, "/status/uiStatusReport", answers, "statusReport");
        // The agent's log keeps growing over the cases, so the run's own requests are those from
        // this index on.
        const size_t before = agent.requests().size();
        const ZovractlResult result = run({"signout"});
        EXPECT_EQ(c.out, result.out) << c.reports.size();
        EXPECT_EQ(c.err, result.err) << c.reports.size();
        EXPECT_EQ(c.exit, result.exit) << c.reports.size();
        const std::vector<std::string> all = commandsSent();
        EXPECT_EQ(c.sent, std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()))
            << c.reports.size();
    }
}

TEST_F(ZovractlSignInTest, PasswordOnTheTerminalShowsOnlyStars) {
    agent.script(0, kTask, {{200, task("completed", "Done")}});
    // Two deletes take back "Zq", the third finds nothing left to erase, and the escape character
    // does not enter the password. What remains is "Zq9", ended by the carriage return.
    const ZovractlResult result = runZovractlOnTerminal({"signin", "-u", "a", "srv"}, agent.socketPath(),
                                                        "Zq\x7f\x7f\x7f\x1bZq9\r", "Enter Password: ");
    EXPECT_EQ(0, result.exit) << result.out;
    // Prompts and other output share the one terminal, so it is all looked for in out. The letters
    // typed must not show there, not even those that were deleted again.
    const std::string& shown = result.out;
    EXPECT_EQ(std::string::npos, shown.find("Zq")) << shown;
    EXPECT_NE(std::string::npos, shown.find("***")) << shown;
    const auto requests = agent.requests();
    // Guards the index below: without a request the test stops here instead of reading past the
    // end.
    ASSERT_GE(requests.size(), 1u);
    EXPECT_NE(std::string::npos, requests[0].body.find("<val>Zq9</val>")) << requests[0].body;
}

}  // namespace

// zovractl's backup run and selection commands run as a child against the
// fake agent: the requests, the status polls that follow the run and their
// spacing, the progress line on a terminal and into a pipe, and the exit
// status.
#include "db/DataSet.h"
#include "tests/cli/ZovractlRunner.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using Items = std::map<std::string, std::string>;

const char* const kAgent = "/status/agent/";
const char* const kReport = "/status/uiStatusReport";
const char* const kSelection = "/config/backup/local";

FakeAgentAnswer report(const Items& items) {
    DataSet ds(DataSet::OBJ);
    for (const auto& [name, value] : items) ds.set(name.c_str(), DataSet(value.c_str()));
    return {200, DataSet::toXML(ds)};
}

FakeAgentAnswer running(const std::string& description) {
    return report({{"ActiveRunning", "true"}, {"ActiveDescription", description}});
}

std::string commandName(const FakeAgentRequest& request) {
    return DataSet::fromXML(request.body).get("name").value();
}

// The selection form of a path.
std::string selection(const std::string& path) {
    std::string form = "root" + path;
    for (char& c : form)
        if (c == '/') c = '\\';
    return form;
}

std::vector<std::string> texts(const DataSet& list) {
    std::vector<std::string> values;
    for (auto it = list.begin(); !it.atEnd(); ++it) values.push_back((*it).value());
    return values;
}

class ZovractlBackupTest : public ::testing::Test {
protected:
    ZovractlBackupTest() {
        agent.script(3, kAgent, {{200, ""}});
        agent.script(3, kSelection, {{200, ""}});
    }
    ZovractlResult run(const std::vector<std::string>& args) {
        return runZovractl(args, agent.socketPath(), "", mTemp.path());
    }
    std::vector<FakeAgentRequest> polls() {
        std::vector<FakeAgentRequest> found;
        for (const auto& request : agent.requests())
            if (request.path == kReport) found.push_back(request);
        return found;
    }
    // Every poll at least 0.9 s after the one before.
    void expectSpacedPolls(size_t count) {
        const auto found = polls();
        ASSERT_EQ(count, found.size());
        for (size_t i = 1; i < found.size(); ++i) {
            EXPECT_GE(found[i].recorded - found[i - 1].recorded, std::chrono::milliseconds(900)) << i;
            EXPECT_EQ(found[0].connection, found[i].connection);
            EXPECT_EQ("statusReport", commandName(found[i]));
        }
    }

    TempDir mTemp;
    FakeAgent agent{mTemp / "api"};
};

TEST_F(ZovractlBackupTest, BackgroundSendsTheCommandAndNoPoll) {
    std::filesystem::create_directory(mTemp / "dir");
    const struct {
        std::vector<std::string> args;
        std::string path;
        std::string command;
        std::string out;
    } cases[] = {
        {{"backup-start", "--background"}, kAgent, "startBackup", "backup-start file-level backup in background\n"},
        {{"Cancel", "--background"}, kAgent, "stopBackup", "Cancel file-level backup in background\n"},
        {{"backup-stop", "--background"}, kAgent, "stopBackup", "backup-stop file-level backup in background\n"},
        {{"backup-suspend", "--background"}, kAgent, "suspendBackup", "backup-suspend file-level backup in background\n"},
        {{"backup-add", "-f", "dir", "--background"}, kSelection, "add", "backup-add file-level backup in background\n"},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = run(c.args);
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.exit);
        const FakeAgentRequest request = agent.requests().back();
        EXPECT_EQ(c.path, request.path);
        EXPECT_EQ(3, request.method);
        EXPECT_EQ(c.command, commandName(request));
    }
    EXPECT_TRUE(polls().empty());
}

TEST_F(ZovractlBackupTest, SuspendCommandsSendTheirFlag) {
    agent.script(3, kReport, {report({{"suspended", "true"}})}, "statusReport");
    for (const auto& [word, flag] : std::map<std::string, std::string>{{"backup-suspend", "true"},
                                                                       {"backup-unsuspend", "false"}}) {
        run({word, "--background"});
        EXPECT_EQ(flag, DataSet::fromXML(agent.requests().back().body).get("param/suspend").value()) << word;
    }
}

TEST_F(ZovractlBackupTest, RunNeverSeenRunningShowsTheTaskOnce) {
    agent.script(3, kReport,
                 {report({{"ActiveRunning", "false"}, {"taskStatus", "Completed"}, {"taskDescription", "Done at 5"}})},
                 "statusReport");
    const ZovractlResult result = run({"backup-start"});
    EXPECT_EQ("Completed: Done at 5\n", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.exit);
    expectSpacedPolls(3);
    EXPECT_EQ("startBackup", commandName(agent.requests().front()));
}

// Three descriptions while running, one repeated, then the run ends.
void scriptRun(FakeAgent& agent) {
    agent.script(3, kReport,
                 {running("Scanning"), running("Uploading 1 of 3"), running("Up 2"), running("Up 2"),
                  report({{"ActiveRunning", "false"}, {"ActiveDescription", "Up 2"}})},
                 "statusReport");
}

TEST_F(ZovractlBackupTest, ProgressIntoAPipe) {
    scriptRun(agent);
    const ZovractlResult result = run({"backup-start"});
    EXPECT_EQ("Scanning...\nUploading 1 of 3...\nUp 2...\nUp 2\n", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ(0, result.exit);
    expectSpacedPolls(5);
}

TEST_F(ZovractlBackupTest, ProgressOnATerminal) {
    scriptRun(agent);
    const ZovractlResult result = runZovractlOnTerminal({"backup-start"}, agent.socketPath());
    EXPECT_EQ("\rScanning...\rUploading 1 of 3...\rUp 2..." + std::string(12, ' ') + "\rUp 2" + std::string(3, ' ') +
                  "\r\n",
              result.out);
    EXPECT_EQ(0, result.exit);
}

TEST_F(ZovractlBackupTest, RunEndingWithoutDescriptionShowsTheTask) {
    agent.script(3, kReport,
                 {running("Scanning"), report({{"ActiveRunning", "false"}, {"ActiveDescription", ""},
                                               {"taskStatus", "Completed"}, {"taskDescription", "ok"}})},
                 "statusReport");
    const ZovractlResult result = run({"backup-start"});
    EXPECT_EQ("Scanning...\nCompleted: ok\n", result.out);
    EXPECT_EQ(0, result.exit);
}

TEST_F(ZovractlBackupTest, ReportWithoutDescriptionKeepsTheLine) {
    agent.script(3, kReport,
                 {running("Scanning"), report({{"ActiveRunning", "true"}}), report({{"ActiveRunning", "false"}})},
                 "statusReport");
    const ZovractlResult result = runZovractlOnTerminal({"backup-start"}, agent.socketPath());
    EXPECT_EQ("\rScanning...\r\n", result.out);
    EXPECT_EQ(0, result.exit);
}

TEST_F(ZovractlBackupTest, SuspendedBackupsFailTheRunCommands) {
    agent.script(3, kReport, {report({{"suspended", "true"}})}, "statusReport");
    for (const char* word : {"backup-start", "CANCEL"}) {
        const ZovractlResult result = run({word});
        EXPECT_EQ("", result.out);
        EXPECT_EQ(std::string("Failed: Backup is suspended, can't ") + word + "\n", result.err);
        EXPECT_EQ(4, result.exit);
    }
    EXPECT_EQ("stopBackup", commandName(agent.requests()[agent.requests().size() - 2]));
}

TEST_F(ZovractlBackupTest, AgentClosingMidRun) {
    agent.script(3, kReport, {running("Scanning"), {200, "", 0, true}}, "statusReport");
    const ZovractlResult result = run({"backup-start"});
    EXPECT_EQ("Scanning...\n", result.out);
    EXPECT_EQ("Error in the service\n", result.err);
    EXPECT_EQ(5, result.exit);
}

TEST_F(ZovractlBackupTest, SuspendTellsTheSecondPoll) {
    const struct {
        std::string word;
        std::string second;
        std::string out;
    } cases[] = {
        {"backup-suspend", "true", "Backup is suspended\n"},
        {"backup-unsuspend", "false", "Backup is unsuspended\n"},
    };
    for (const auto& c : cases) {
        agent.script(3, kReport, {report({{"suspended", c.second == "true" ? "false" : "true"}}),
                                  report({{"suspended", c.second}})},
                     "statusReport");
        const ZovractlResult result = run({c.word});
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ(0, result.exit);
    }
    const auto found = polls();
    ASSERT_EQ(4u, found.size());
    EXPECT_GE(found[1].recorded - found[0].recorded, std::chrono::milliseconds(900));
}

TEST_F(ZovractlBackupTest, WordsAndHelp) {
    const ZovractlResult capital = run({"BACKUP-START"});
    EXPECT_EQ(0u, capital.err.rfind("\nUsage: zovractl [--version] [--help] <command>", 0)) << capital.err;
    EXPECT_EQ(1, capital.exit);

    const ZovractlResult help = run({"cancel", "--help"});
    EXPECT_EQ(" backup-stop [--background]\n\nDescription:\n"
              "  backup-stop                              Stop backup process\n"
              "  --background                             Run the command in background\n",
              help.out);
    EXPECT_EQ(0, help.exit);
    EXPECT_TRUE(agent.requests().empty());
}

class ZovractlSelectionTest : public ZovractlBackupTest {
protected:
    ZovractlSelectionTest() {
        std::filesystem::create_directories(mTemp / "Reports/2024");
        mTemp.writeFile("Reports/summary.txt", "x");
        std::filesystem::create_directory_symlink(mTemp / "Reports", mTemp / "link");
    }
    std::string canonical(const std::string& name) { return std::filesystem::canonical(mTemp / name).string(); }
};

TEST_F(ZovractlSelectionTest, SortsFilesAndFolders) {
    const std::string folder = selection(canonical("Reports/2024"));
    const std::string file = selection(canonical("Reports/summary.txt"));
    const struct {
        std::vector<std::string> args;
        std::string command;
        std::vector<std::string> files;
        std::vector<std::string> folders;
    } cases[] = {
        {{"backup-add", "-f", "Reports/2024", "-f", "Reports/summary.txt"}, "add", {file}, {folder}},
        {{"backup-add", "-f", "link/summary.txt", "-f", "link/../link/2024"}, "add", {file}, {folder}},
        {{"backup-remove", "-f", mTemp / "Reports/2024"}, "exclude", {}, {folder}},
        {{"backup-remove", "-f", "./Reports/summary.txt"}, "exclude", {file}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--background");
        const ZovractlResult result = run(args);
        EXPECT_EQ(c.args[0] + " file-level backup in background\n", result.out) << result.err;
        EXPECT_EQ(0, result.exit);
        const FakeAgentRequest request = agent.requests().back();
        EXPECT_EQ(kSelection, request.path);
        const DataSet body = DataSet::fromXML(request.body);
        EXPECT_EQ(c.command, std::string(body.get("name").value()));
        EXPECT_STREQ("BackupListUpdateParams", body.get("param").getClass());
        EXPECT_TRUE(body.get("param/files").isType(DataSet::LIST));
        EXPECT_TRUE(body.get("param/folders").isType(DataSet::LIST));
        EXPECT_EQ(c.files, texts(body.get("param/files")));
        EXPECT_EQ(c.folders, texts(body.get("param/folders")));
    }
}

TEST_F(ZovractlSelectionTest, RejectsMissingPathsAndTooMany) {
    const ZovractlResult missing = run({"backup-add", "-f", "Reports", "-f", "gone", "-f", "also-gone"});
    EXPECT_EQ("", missing.out);
    EXPECT_EQ(0u, missing.err.rfind("Wrong path gone passed to -f option\n\nUsage: zovractl backup-add -f PATH", 0))
        << missing.err;
    EXPECT_EQ(1, missing.exit);

    std::vector<std::string> many{"backup-remove"};
    for (int i = 0; i < 101; ++i) many.insert(many.end(), {"-f", "Reports"});
    const ZovractlResult tooMany = run(many);
    EXPECT_EQ(0u, tooMany.err.rfind("zovractl: excess option -f Reports", 0)) << tooMany.err;
    EXPECT_EQ(1, tooMany.exit);

    const ZovractlResult capital = run({"BACKUP-ADD", "-f", "Reports"});
    EXPECT_EQ(1, capital.exit);
    EXPECT_TRUE(agent.requests().empty());

    many.pop_back();
    many.back() = "--background";
    const ZovractlResult hundred = run(many);
    EXPECT_EQ(0, hundred.exit) << hundred.err;
}

}  // namespace

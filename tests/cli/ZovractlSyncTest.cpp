// zovractl's cloud-sync commands run as a child against the fake agent:
// the folder checks before anything is sent, the folder lists they choose
// from, the requests, what they print where, and their exit status.
#include "db/DataSet.h"
#include "tests/cli/ZovractlRunner.h"
#include "tests/support/FakeAgent.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace {

using Items = std::map<std::string, std::string>;

// The folder commands go to this one path and are told apart by the name in their body. A script
// given a name answers that command; a script without one, used for the refusals below, answers
// whichever command arrives.
const char* const kCloudSync = "/config/cloudsync";

// Makes a flat object whose values are plain strings, the shape shared by the agent's answers, the
// status reports and the folder entries in these tests.
DataSet object(const Items& items) {
    DataSet ds(DataSet::OBJ);
    for (const auto& [name, value] : items) ds.set(name.c_str(), DataSet(value.c_str()));
    return ds;
}

// The agent's folder list: one item per entry, each holding its folderEntry.
std::string folderList(const std::vector<Items>& entries) {
    // Each entry is wrapped in an object under folderEntry, because the agent sends list items in
    // that form. No entries give an empty list, which is the answer for "no folders" and not the
    // same as an empty body.
    DataSet list(DataSet::LIST);
    for (const auto& entry : entries) {
        DataSet item(DataSet::OBJ);
        item.set("folderEntry", object(entry));
        list.add(item);
    }
    return DataSet::toXML(list);
}

std::string text(const DataSet& body, const char* path) {
    const DataSet value = body.getPathNoThrow(path);
    return value == DataSet::NullDataSet ? "<none>" : value.value();
}

class ZovractlSyncTest : public ::testing::Test {
protected:
    // Lays out a folder, a file and a link to each, so that a test can name the same target
    // directly or through a link. The member mTemp is already built when this body runs.
    ZovractlSyncTest() {
        std::filesystem::create_directory(mTemp / "dir");
        mTemp.writeFile("file.txt", "x");
        std::filesystem::create_directory_symlink(mTemp / "dir", mTemp / "link-to-dir");
        std::filesystem::create_symlink(mTemp / "file.txt", mTemp / "link-to-a-file");
    }
    // The child gets the test's folder as its last argument, which is what lets the tests pass
    // relative names such as "dir". Its standard input is empty.
    ZovractlResult run(const std::vector<std::string>& args) {
        return runZovractl(args, agent.socketPath(), "", mTemp.path());
    }
    // Gives the path with its links resolved, as the command is expected to send it. It is needed
    // even for "dir", since the temporary folder itself may lie behind a link. The name must
    // exist, because std::filesystem::canonical throws otherwise.
    std::string canonical(const std::string& name) { return std::filesystem::canonical(mTemp / name).string(); }
    // Parses the newest request in the log, or gives the null data set when nothing has been sent.
    DataSet lastBody() {
        const auto requests = agent.requests();
        return requests.empty() ? DataSet::NullDataSet : DataSet::fromXML(requests.back().body);
    }

    // Declared before the agent because the agent's path is taken from it; the reverse order would
    // use a folder that is not built yet.
    TempDir mTemp;
    FakeAgent agent{mTemp / "api"};
};

TEST_F(ZovractlSyncTest, SyncAddSendsTheCanonicalFolder) {
    // Three spellings of one folder: its plain name, a link to it, and a path with dots. The
    // expected path is the same in all of them. Without --rename no name is sent at all, while
    // merge and isCaching are sent even when they are false.
    const struct {
        std::vector<std::string> args;
        std::string path;
        Items sent;
    } cases[] = {
        {{"sync-add", "-f", "dir"}, "dir", {{"merge", "false"}, {"isCaching", "false"}, {"name", "<none>"}}},
        {{"sync-add", "-f", "link-to-dir"}, "dir", {{"merge", "false"}, {"isCaching", "false"}, {"name", "<none>"}}},
        {{"sync-add", "-f", "./dir/../dir", "--rename", "X", "--merge", "--caching"},
         "dir",
         {{"merge", "true"}, {"isCaching", "true"}, {"name", "X"}}},
    };
    // Scripted once for three runs, as the last answer keeps being served.
    agent.script(3, kCloudSync, {{200, DataSet::toXML(object({{"createFolderRC", "OK"}}))}}, "addToCloudSync");
    for (const auto& c : cases) {
        const ZovractlResult result = run(c.args);
        EXPECT_EQ("Finished Successfully\n", result.out) << c.args[2];
        EXPECT_EQ("", result.err);
        EXPECT_EQ(0, result.exit);
        const DataSet body = lastBody();
        // The class name is part of the request, so the parameters are checked for it as well as
        // for their values.
        EXPECT_STREQ("AddToCloudSyncParams", body.get("param").getClass());
        EXPECT_EQ(canonical(c.path), text(body, "param/path"));
        for (const auto& [name, value] : c.sent) EXPECT_EQ(value, text(body, ("param/" + name).c_str())) << name;
    }
    EXPECT_EQ(kCloudSync, agent.requests().back().path);
    EXPECT_EQ(3, agent.requests().back().method);
}

TEST_F(ZovractlSyncTest, SyncAddShowsTheAnswer) {
    // The answer's createFolderRC decides the outcome, not the 200 it comes with. The third answer
    // has no such code and must end as a failure, not as a silent success.
    const struct {
        Items answer;
        std::string out;
        std::string err;
        int exit;
    } cases[] = {
        {{{"createFolderRC", "OK"}}, "Finished Successfully\n", "", 0},
        {{{"createFolderRC", "FolderAlreadyExists"}, {"suggestedNewName", "X (1)"}}, "",
         "Folder already exists on cloud\nUse --merge option or --rename option (suggestion \"X (1)\") \n", 4},
        {{{"other", "1"}}, "", "Failed: the agent's answer names no result\n", 4},
    };
    for (const auto& c : cases) {
        agent.script(3, kCloudSync, {{200, DataSet::toXML(object(c.answer))}}, "addToCloudSync");
        const ZovractlResult result = run({"sync-add", "-f", "dir"});
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.exit, result.exit);
    }
}

// The agent answers nothing when it has no cloud folders: before the
// device is signed in, while its link to the portal is down, or when the
// portal offers none.
TEST_F(ZovractlSyncTest, NothingDoneIsAFailureWithItsReason) {
    // NotAttached counts as signed out even though a server is still named. Connecting counts as
    // signed in with the link down, and Connected leaves only the missing service as the reason.
    const struct {
        Items report;
        std::string err;
    } cases[] = {
        {{{"connected", "NotConfigured"}, {"serverType", ""}}, "Not signed in: sign in with zovractl signin first\n"},
        {{{"connected", "NotAttached"}, {"serverType", "portal"}}, "Not signed in: sign in with zovractl signin first\n"},
        {{{"connected", "Connected"}, {"serverType", "portal"}}, "Failed: cloud sync is not available on this device\n"},
        {{{"connected", "Connecting"}, {"serverType", "portal"}}, "Failed: Not connected to portal\n"},
    };
    // An empty body with status 200: the request went through but nothing was done. No command
    // name is given, so for sync-start it is already the folder list that comes back empty.
    agent.script(3, kCloudSync, {{200, ""}});
    for (const auto& c : cases) {
        // After the empty answer the child reads this report to find out why nothing happened, so
        // the message follows the report and not the command.
        agent.script(3, "/status/uiStatusReport", {{200, DataSet::toXML(object(c.report))}}, "statusReport");
        for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
                 {"sync-add", "-f", "dir"}, {"sync-remove", "-f", "dir"}, {"sync-start", "--name", "x"}}) {
            const ZovractlResult result = run(args);
            EXPECT_EQ("", result.out) << args[0];
            EXPECT_EQ(c.err, result.err) << args[0];
            EXPECT_EQ(4, result.exit) << args[0];
        }
    }
}

// Before a sign-in, or after a sign-out, the agent refuses with reasons of
// its own (a folder "with open files", no portal link): the user is told to
// sign in.
TEST_F(ZovractlSyncTest, RefusalsWhileSignedOutSaySignInFirst) {
    const std::string noPortal =
        "<obj class=\"ErrorReport\"><att id=\"msg\"><val>Not connected to portal</val></att></obj>";
    // The last field is what a signed-in user reads. The FolderHasOpenFiles code covers a folder
    // that is not synced as well as one in use, so its message names both.
    const struct {
        std::vector<std::string> args;
        FakeAgentAnswer answer;
        std::string signedInErr;
    } cases[] = {
        {{"sync-remove", "-f", "dir"}, {200, DataSet::toXML(object({{"RemoveCumuloRC", "FolderHasOpenFiles"}}))},
         "Failed: " + canonical("dir") + " is not in cloud sync, or files in it are in use\n"},
        {{"sync-add", "-f", "dir"}, {500, noPortal}, "Failed: Not connected to portal\n"},
        {{"sync-remove", "-f", "dir"}, {500, noPortal}, "Failed: Not connected to portal\n"},
        {{"sync-start", "--name", "x"}, {500, noPortal}, "Failed: Not connected to portal\n"},
        {{"sync-stop", "--name", "x"}, {500, noPortal}, "Failed: Not connected to portal\n"},
    };
    // The same five refusals are run in both states. Signed out, the one sign-in message replaces
    // them; signed in, they keep their own wording.
    const struct {
        Items report;
        bool signedIn;
    } states[] = {
        {{{"connected", "NotConfigured"}, {"serverType", ""}}, false},
        {{{"connected", "Connected"}, {"serverType", "portal"}}, true},
    };
    for (const auto& state : states) {
        agent.script(3, "/status/uiStatusReport", {{200, DataSet::toXML(object(state.report))}}, "statusReport");
        for (const auto& c : cases) {
            // Replaces the answer of the previous case. Without a command name it also meets the
            // folder list that sync-start and sync-stop ask for first.
            agent.script(3, kCloudSync, {c.answer});
            const ZovractlResult result = run(c.args);
            EXPECT_EQ("", result.out) << c.args[0];
            EXPECT_EQ(state.signedIn ? c.signedInErr : "Not signed in: sign in with zovractl signin first\n", result.err)
                << c.args[0];
            EXPECT_EQ(4, result.exit) << c.args[0];
        }
    }
}

TEST_F(ZovractlSyncTest, FolderCommandsCheckThePathFirst) {
    const std::string usage = "\nUsage: zovractl sync-add -f PATH";
    // The resolved path is added in brackets when it differs from what was typed: "file.txt" gets
    // it, the canonical path does not. A missing path has its own message. SYNC-ADD is unknown
    // because this command's word is matched with its case, unlike some others below.
    const struct {
        std::vector<std::string> args;
        std::string errStart;
    } cases[] = {
        {{"sync-add", "-f", "file.txt"}, "file.txt is not a directory (" + canonical("file.txt") + ")\n" + usage},
        {{"sync-add", "-f", canonical("file.txt")}, canonical("file.txt") + " is not a directory\n" + usage},
        {{"sync-add", "-f", "missing"}, "Wrong path in -f option\n" + usage},
        {{"sync-remove", "-f", "missing"}, "Wrong path in -f option\n\nUsage: zovractl sync-remove -f PATH"},
        {{"sync-add", "-f", "dir", "--background"}, "zovractl: invalid option \"--background\"\n" + usage},
        {{"SYNC-ADD", "-f", "dir"}, "zovractl: unknown command \"SYNC-ADD\"\n\nUsage: zovractl [--version] [--help] <command>"},
        {{"sync-suspend", "--background"}, "zovractl: invalid option \"--background\"\n\nUsage: zovractl sync-suspend\n"},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = run(c.args);
        EXPECT_EQ("", result.out) << c.args[0];
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the output begins with the expected text and leaves the rest of the usage open.
        EXPECT_EQ(0u, result.err.rfind(c.errStart, 0)) << result.err;
        EXPECT_EQ(1, result.exit);
    }
    // Holds for all the cases together: a bad path, option or command word is refused before the
    // agent is contacted.
    EXPECT_TRUE(agent.requests().empty());
}

TEST_F(ZovractlSyncTest, SyncRemoveSendsThePathAlone) {
    // The bare value in the last case names no result code, so it is a failure although the agent
    // answered with 200.
    const struct {
        std::string answer;
        std::string out;
        std::string err;
        int exit;
    } cases[] = {
        {DataSet::toXML(object({{"RemoveCumuloRC", "OK"}})), "Finished Successfully\n", "", 0},
        {DataSet::toXML(object({{"RemoveCumuloRC", "FolderHasOpenFiles"}})), "",
         "Failed: " + canonical("dir") + " is not in cloud sync, or files in it are in use\n", 4},
        {"<val>done</val>", "", "Failed: the agent's answer names no result\n", 4},
    };
    // The refusal below makes the child look up whether the device is signed in. With this report
    // it is, so the refusal keeps its own text and is not turned into the sign-in message.
    agent.script(3, "/status/uiStatusReport",
                 {{200, DataSet::toXML(object({{"connected", "Connected"}, {"serverType", "portal"}}))}}, "statusReport");
    for (const auto& c : cases) {
        agent.script(3, kCloudSync, {{200, c.answer}}, "removeFromCloudSync");
        const ZovractlResult result = run({"sync-remove", "-f", "link-to-dir"});
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.exit, result.exit);
    }
    // Keeps the newest request sent to the cloud-sync path. The last request in the log would not
    // do, as status report queries may stand among the others.
    DataSet param;
    for (const auto& request : agent.requests())
        if (request.path == kCloudSync) param = DataSet::fromXML(request.body).get("param");
    EXPECT_STREQ("CloudSyncParams", param.getClass());
    // The path must be the one attribute: the options that sync-add sends along have no place in a
    // removal.
    EXPECT_EQ(1, param.numAtrributes());
    EXPECT_EQ(canonical("dir"), text(param, "path"));
}

TEST_F(ZovractlSyncTest, ModeCommandsSetTheMode) {
    // The word chooses the mode that is sent, and the answer chooses the text. An empty answer to
    // suspendSync therefore prints "Operation finished" and not that sync is disabled. These words
    // have a second spelling and are accepted in other letter cases.
    const struct {
        std::string word;
        std::string sent;
        std::string answer;
        std::string out;
    } cases[] = {
        {"sync-suspend", "<val>disabled</val>", "<val>disabled</val>", "Cumulo sync is disabled.\n"},
        {"suspendSync", "<val>disabled</val>", "", "Operation finished\n"},
        {"SYNC-UNSUSPEND", "<val>enabled</val>", "<val>enabled</val>", "Cumulo sync is enabled.\n"},
        {"unsuspendsync", "<val>enabled</val>", "<val>enabled</val>", "Cumulo sync is enabled.\n"},
    };
    for (const auto& c : cases) {
        agent.script(1, "/config/cloudsync/mode", {{200, c.answer}});
        const ZovractlResult result = run({c.word});
        EXPECT_EQ(c.out, result.out) << c.word;
        EXPECT_EQ(0, result.exit);
        // The mode is written as a bare value with method 1, not sent as a named command with
        // method 3 like the folder commands.
        const FakeAgentRequest request = agent.requests().back();
        EXPECT_EQ(1, request.method);
        EXPECT_EQ(c.sent, request.body);
    }

    // An object where a plain value is expected is no confirmation of the mode, so the command
    // fails with 4.
    agent.script(1, "/config/cloudsync/mode", {{200, "<obj><att id=\"a\"><val>b</val></att></obj>"}});
    const ZovractlResult object = run({"sync-suspend"});
    EXPECT_EQ("", object.out);
    EXPECT_EQ(0u, object.err.rfind("Failed: ", 0)) << object.err;
    EXPECT_EQ(4, object.exit);

    const ZovractlResult help = run({"--help"});
    // The help lists the two hyphenated words next to each other and keeps quiet about the
    // older-style spellings that still work. The search text leaves out the first letter so that
    // it finds suspendSync, SuspendSync and unsuspendSync alike.
    EXPECT_NE(std::string::npos, help.out.find(" sync-suspend\n sync-unsuspend\n")) << help.out;
    EXPECT_EQ(std::string::npos, help.out.find("uspendSync")) << help.out;
}

class ZovractlSyncStartTest : public ZovractlSyncTest {
protected:
    // Sets the folders that can still be started. Calling it again replaces the earlier list.
    void offer(const std::vector<Items>& entries) {
        agent.script(3, kCloudSync, {{200, folderList(entries)}}, "getNotSyncedFoldersList");
    }
    // Entries that overlap on purpose. The text x is the name of folder 1 and the display name of
    // folder 2, folder 3 has a cumuloUrl beside its name, and folder 4 has nothing a user could
    // call it by.
    const std::vector<Items> kFolders = {
        {{"name", "x"}, {"id", "1"}},
        {{"displayName", "x"}, {"name", "other"}, {"id", "2"}},
        {{"cumuloUrl", "u"}, {"name", "n3"}, {"id", "3"}},
        {{"id", "4"}},
    };
};

TEST_F(ZovractlSyncStartTest, ChoosesTheFolderByName) {
    offer(kFolders);
    agent.script(3, kCloudSync, {{200, DataSet::toXML(object({{"startSyncingFolderRC", "OK"}}))}},
                 "startSyncingFolder");
    // The name x must give folder 2, where a plain search by name would stop at folder 1. Folder 2
    // also answers to "other", its name behind the display name, and folder 3 to both its
    // cumuloUrl and its name.
    const struct {
        std::string word;
        std::string name;
        std::string id;
    } cases[] = {{"sync-start", "x", "2"}, {"SYNC-START", "other", "2"}, {"sync-start", "u", "3"},
                 {"sync-start", "n3", "3"}};
    for (const auto& c : cases) {
        const size_t before = agent.requests().size();
        const ZovractlResult result = run({c.word, "--name", c.name, "--merge"});
        EXPECT_EQ("Finished Successfully\n", result.out) << c.name;
        EXPECT_EQ(0, result.exit) << result.err;
        const auto requests = agent.requests();
        // One request for the list and one for the start, with nothing between them. The assertion
        // also guards the two indexes used below.
        ASSERT_EQ(before + 2, requests.size());
        // Both requests travel over the same connection.
        EXPECT_EQ(requests[before].connection, requests[before + 1].connection);
        EXPECT_EQ("getNotSyncedFoldersList", text(DataSet::fromXML(requests[before].body), "name"));
        const DataSet body = DataSet::fromXML(requests[before + 1].body);
        EXPECT_EQ("startSyncingFolder", text(body, "name"));
        EXPECT_STREQ("StartSyncingFolderParams", body.get("param").getClass());
        EXPECT_EQ(c.id, text(body, "param/folderEntry/id")) << c.name;
        EXPECT_EQ("true", text(body, "param/merge"));
        EXPECT_EQ("false", text(body, "param/overrideExisting"));
        // Without --local-folder the entry names no place on disk, so the choice is left to the
        // agent.
        EXPECT_EQ("<none>", text(body, "param/folderEntry/localFolder"));
    }

    const size_t before = agent.requests().size();
    // The command word may be written in capitals, but the folder's name may not: "X" does not
    // find "x". The list is still fetched, hence one request more, and no start follows.
    const ZovractlResult other = run({"sync-start", "--name", "X"});
    EXPECT_EQ("", other.out);
    EXPECT_EQ(0u, other.err.rfind("Can't find un-synced cloud folder with name \"X\"\nUsage: zovractl sync-start", 0))
        << other.err;
    EXPECT_EQ(1, other.exit);
    EXPECT_EQ(before + 1, agent.requests().size());
}

TEST_F(ZovractlSyncStartTest, ListsTheCandidatesWithoutName) {
    const std::string usage = "\nUsage: zovractl sync-start [--name=<string>]";
    // The choices are printed by display name, or by name where there is none, so x appears twice
    // and n3 once. Folder 4 has neither and is left out.
    offer(kFolders);
    const ZovractlResult listed = run({"sync-start"});
    EXPECT_EQ("", listed.out);
    EXPECT_EQ(0u, listed.err.rfind("Missing --name option with an un-synced cloud folder. Select one of:\n"
                                   "x\nx\nn3\n" + usage,
                                   0))
        << listed.err;
    EXPECT_EQ(1, listed.exit);

    // An empty list gets a sentence of its own, since there is nothing to select from.
    offer({});
    const ZovractlResult none = run({"sync-start"});
    EXPECT_EQ(0u, none.err.rfind("Missing --name option. There are no un-synced folders on cloud" + usage, 0))
        << none.err;
    EXPECT_EQ(1, none.exit);
}

TEST_F(ZovractlSyncStartTest, ChecksTheLocalFolder) {
    offer(kFolders);
    const std::string usage = "\nUsage: zovractl sync-start";
    // The first path leads to a file through a link, so the resolved path is added in brackets. In
    // these expressions / binds tighter than +, so the path is joined before the text is appended.
    const struct {
        std::string folder;
        std::string errStart;
    } cases[] = {
        {mTemp / "link-to-a-file",
         mTemp / "link-to-a-file" + " is not a directory (" + canonical("file.txt") + ")\n" + usage},
        {canonical("file.txt"), canonical("file.txt") + " is not a directory\n" + usage},
        {"missing", "Wrong path in --local-folder option\n" + usage},
    };
    for (const auto& c : cases) {
        const ZovractlResult result = run({"sync-start", "--name", "x", "--local-folder", c.folder});
        EXPECT_EQ(0u, result.err.rfind(c.errStart, 0)) << result.err;
        EXPECT_EQ(1, result.exit);
    }

    agent.script(3, kCloudSync, {{200, DataSet::toXML(object({{"startSyncingFolderRC", "OK"}}))}},
                 "startSyncingFolder");
    // The trailing slash and the link both disappear: what is sent is the resolved folder. The
    // chosen entry keeps its id, 2 for x, and isDefaultPath is false because the user named the
    // place.
    const ZovractlResult chosen = run({"sync-start", "--name", "x", "--local-folder", "link-to-dir/"});
    EXPECT_EQ(0, chosen.exit) << chosen.err;
    const std::string plain = agent.requests().back().body;
    const DataSet entry = DataSet::fromXML(plain).get("param/folderEntry");
    EXPECT_EQ(canonical("dir"), text(entry, "localFolder"));
    EXPECT_EQ("false", text(entry, "isDefaultPath"));
    EXPECT_EQ("2", text(entry, "id"));

    const ZovractlResult caching = run({"sync-start", "--name", "x", "--local-folder", "link-to-dir/", "--caching"});
    EXPECT_EQ(0, caching.exit) << caching.err;
    // The option --caching is accepted here but changes nothing: the two requests must be equal
    // byte for byte.
    EXPECT_EQ(plain, agent.requests().back().body);
}

TEST_F(ZovractlSyncStartTest, ShowsTheStartAnswer) {
    offer(kFolders);
    // When the folder already exists, the message quotes the localFolder from the agent's answer
    // and not a path from the command line. An answer without startSyncingFolderRC fails even
    // though its status is 200.
    const struct {
        std::string answer;
        std::string out;
        std::string err;
        int exit;
    } cases[] = {
        {DataSet::toXML(object({{"startSyncingFolderRC", "OK"}})), "Finished Successfully\n", "", 0},
        {DataSet::toXML(object({{"startSyncingFolderRC", "FolderAlreadyExists"}, {"localFolder", "/x"}})), "",
         "\"/x\" Folder already exists on cloud. Use the '--merge' flag.\n", 4},
        {DataSet::toXML(object({{"startSyncingFolderRC", "LocalFolderAlreadySynced"}})), "",
         "Local folder already synced\n", 4},
        {DataSet::toXML(object({{"other", "1"}})), "", "Failed: the agent's answer names no result\n", 4},
    };
    for (const auto& c : cases) {
        // Names the start command, so the list scripted above stays in force for the lookup that
        // comes before it.
        agent.script(3, kCloudSync, {{200, c.answer}}, "startSyncingFolder");
        const ZovractlResult result = run({"sync-start", "--name", "x"});
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.exit, result.exit) << c.answer;
    }
}

class ZovractlSyncStopTest : public ZovractlSyncTest {
protected:
    // The base constructor has already run, so the agent can be scripted here. One folder can be
    // stopped; the other has a name but no id, which a stop request would need.
    ZovractlSyncStopTest() {
        agent.script(3, kCloudSync, {{200, folderList({{{"displayName", "Docs"}, {"id", "F7"}}, {{"name", "NoId"}}})}},
                     "getSyncedFoldersList");
    }
};

TEST_F(ZovractlSyncStopTest, StopsTheChosenFolder) {
    // A folderEntry in the answer is the proof of success, even an empty one. Something else, like
    // the bare value below, is printed as it came under "Bad result" and ends with 5 instead of
    // the usual 4.
    const std::string entry = "<obj><att id=\"folderEntry\"><obj/></att></obj>";
    const struct {
        std::string answer;
        std::string out;
        std::string err;
        int exit;
    } cases[] = {
        {entry, "Finished successfully\n", "", 0},
        {"<val>x</val>", "", "Bad result:\n<val>x</val>", 5},
    };
    for (const auto& c : cases) {
        agent.script(3, kCloudSync, {{200, c.answer}}, "stopSyncingFolder");
        // The command word in mixed case is accepted, while the folder's name must match exactly.
        const ZovractlResult result = run({"Sync-Stop", "--name", "Docs"});
        EXPECT_EQ(c.out, result.out);
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.exit, result.exit);
        const auto requests = agent.requests();
        // With fewer than two entries the subtraction below would wrap around, so the test stops
        // here first. The last two requests are the lookup and the stop.
        ASSERT_GE(requests.size(), 2u);
        EXPECT_EQ("getSyncedFoldersList", text(DataSet::fromXML(requests[requests.size() - 2].body), "name"));
        const DataSet body = DataSet::fromXML(requests.back().body);
        EXPECT_EQ("stopSyncingFolder", text(body, "name"));
        EXPECT_STREQ("SyncedFolderParams", body.get("param").getClass());
        // The list's id is sent back under another key, folderID, and without the rest of the
        // entry.
        EXPECT_EQ("F7", text(body, "param/folderID"));
    }
}

TEST_F(ZovractlSyncStopTest, RefusesWhatItCannotStop) {
    const size_t before = agent.requests().size();
    // The folder is found by name but has no id to send, so the command gives up after the lookup.
    // That is a failure with 4 and not a usage error.
    const ZovractlResult noId = run({"sync-stop", "--name", "NoId"});
    EXPECT_EQ("", noId.out);
    EXPECT_EQ(0u, noId.err.rfind("Failed: ", 0)) << noId.err;
    EXPECT_EQ(4, noId.exit);
    EXPECT_EQ(before + 1, agent.requests().size());

    const std::string usage = "\nUsage: zovractl sync-stop [--name=<string>]";
    // The folder is called Docs, and the lower-case spelling does not match it.
    const ZovractlResult unknown = run({"sync-stop", "--name", "docs"});
    EXPECT_EQ(0u, unknown.err.rfind("Can't find synced cloud folder with name \"docs\"" + usage, 0)) << unknown.err;
    EXPECT_EQ(1, unknown.exit);

    // NoId is offered as a choice too: the listing goes by name and does not look at the id.
    const ZovractlResult listed = run({"sync-stop"});
    EXPECT_EQ(0u, listed.err.rfind("Missing --name option with a synced cloud folder. Select one of:\nDocs\nNoId\n" +
                                       usage,
                                   0))
        << listed.err;
    EXPECT_EQ(1, listed.exit);

    // Overrides the list from the constructor for this last run.
    agent.script(3, kCloudSync, {{200, folderList({})}}, "getSyncedFoldersList");
    const ZovractlResult none = run({"sync-stop"});
    EXPECT_EQ(0u, none.err.rfind("Missing --name option. There are no synced folders on cloud" + usage, 0))
        << none.err;
}

}  // namespace

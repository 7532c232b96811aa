/*
 * Exercises a database session from outside: what each permission level may do, how a transaction
 * opens and closes, how command data sets are dispatched, and who answers a command that finishes
 * later. The fixture registers one listener under four command names of differing permission type,
 * and the tests reach it through paths such as /config/agent. Commands of type "db" are handled as
 * built-in database commands instead. Deferred commands and clients write to one shared journal,
 * which makes the order of aborts visible. Several tests destroy the session on purpose, because
 * its end aborts pending commands and supersedes a web session it created.
 */
#include "db/NASSession.h"

#include "db/CommandListener.h"
#include "tests/db/SessionTestSupport.h"

#include <unistd.h>

#include <functional>

using sesstest::Client;
using sesstest::LaterCommand;
using sesstest::SessionFixture;

namespace {

// Answers "read", "status" and "odd" at once; "change" answers later through
// a LaterCommand the test drives.
class AgentCommands : public CommandListener {
public:
    DataSet execute(const std::string&, const std::string& command, const std::string&, DataSet*,
                    NASSession*) override {
        // Echoes the command name, so a test can tell from the answer which command ran.
        return DataSet(command.c_str());
    }
    OngoingCommandIface* executeOngoing(const std::string& className, const std::string& command,
                                        const std::string& path, DataSet* params,
                                        CmdResponseIface* response, NASSession* session) override {
        // Only "change" is deferred. The other names go to the base class, whose immediate answer
        // gives the caller a null pointer and one completed response.
        if (command != "change")
            return CommandListener::executeOngoing(className, command, path, params, response,
                                                   session);
        // Names count from the size before insertion: the first command is "cmd1", the second
        // "cmd2". The journal pointer is handed over here, so it must be set before the first
        // "change" runs.
        later.emplace_back(new LaterCommand("cmd" + std::to_string(later.size() + 1), journal));
        // Kept so that a test can play the finished command later by calling cmdComplete on it.
        later.back()->response = response;
        return later.back().get();
    }
    // Owns the commands, while callers get bare pointers. Growing the vector moves only the
    // owners, so earlier pointers stay valid, and the abort counts can still be read after the
    // session is gone.
    std::vector<std::unique_ptr<LaterCommand>> later;
    std::vector<std::string>* journal = nullptr;
};

class NASSessionTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        commands.journal = &journal;
        db->registerCommandListener("Agent", "read", &commands, CMD_PERM_READ, "");
        db->registerCommandListener("Agent", "change", &commands, CMD_PERM_CHANGE, "");
        db->registerCommandListener("Agent", "status", &commands, CMD_PERM_PUBLIC, "");
        // Type 3 is none of the types a session accepts. It is registered so that the refusal can
        // be seen at execution.
        db->registerCommandListener("Agent", "odd", &commands, static_cast<eCmdPermType>(3), "");
    }

    // Leaves out "type" and "param" when they are not given, because their absence matters: a
    // command without a type goes to the registered listener, and "db" selects the built-in ones.
    static DataSet command(const char* name, const char* type = nullptr,
                           DataSet param = DataSet::NullDataSet) {
        DataSet cmd(DataSet::OBJ);
        if (type) cmd.setAttribute("type", DataSet(type));
        cmd.setAttribute("name", DataSet(name));
        if (param != DataSet::NullDataSet) cmd.setAttribute("param", param);
        return cmd;
    }

    AgentCommands commands;
    std::vector<std::string> journal;
};

TEST_F(NASSessionTest, PermissionMatrix) {
    {
        // The rows need an existing label and server. The block ends this session before the
        // matrix starts, so its transaction is out of the way.
        auto admin = session();
        admin->set("/config/label", DataSet("l"));
        admin->add("/config/servers", obj({{"name", "n"}}));
        ASSERT_TRUE(admin->commit()) << admin->getError();
    }
    Client sink("sink", nullptr);
    typedef std::function<void(NASSession&)> Op;
    struct Row {
        const char* name;
        Op op;
        // Indexed by the permission number: 0 may do everything listed, 1 may read but not change,
        // and 2 reaches only the defaults and public commands. The two spellings of the defaults
        // path show that this exception is case-sensitive.
        bool allowed[3];  // permission 0, 1, 2
    } rows[] = {
        {"get /config", [](NASSession& s) { s.get("/config/label"); }, {true, true, false}},
        {"get /status", [](NASSession& s) { s.get("/status/counter"); }, {true, true, false}},
        {"get /defaults/", [](NASSession& s) { s.get("/defaults/Limits"); }, {true, true, true}},
        {"get /Defaults/", [](NASSession& s) { s.get("/Defaults/Limits"); }, {true, true, false}},
        {"set", [](NASSession& s) { s.set("/config/label", DataSet("x")); }, {true, false, false}},
        {"add", [](NASSession& s) { s.add("/config/servers", obj({{"name", "m"}})); },
         {true, false, false}},
        {"validate", [](NASSession& s) { s.validate("/config/label", DataSet("x")); },
         {true, true, false}},
        {"query", [](NASSession& s) { s.query("/config/servers", "name=n"); }, {true, true, false}},
        {"command type 1", [](NASSession& s) { s.execute("/config/agent", command("read")); },
         {true, true, false}},
        {"command type 2",
         [&sink](NASSession& s) { s.executeOngoing("/config/agent", command("change"), &sink); },
         {true, false, false}},
        {"command type 4", [](NASSession& s) { s.execute("/config/agent", command("status")); },
         {true, true, true}},
        {"db query",
         [](NASSession& s) {
             s.execute("/config/servers", command("query", "db", obj({{"key", "name"}, {"value", "n"}})));
         },
         {true, true, false}},
        {"db import",
         [](NASSession& s) {
             // Unreadable content is answered with rc 1 and not with an exception. An allowed
             // import therefore passes the row without changing the database, while a refused one
             // throws before the check is reached.
             DataSet answer = s.execute("/config", command("import", "db", obj({{"content", "<junk"}})));
             EXPECT_EQ(1, answer.getAttribute("rc").intValue());
         },
         {true, false, false}},
        {"db exportToExcel /config",
         [](NASSession& s) {
             DataSet p(DataSet::OBJ);
             s.execute("/config/servers", command("exportToExcel", "db", p));
         },
         {true, true, false}},
        {"db get-multi /defaults",
         [](NASSession& s) { s.execute("/defaults", command("get-multi", "db", list({"Limits"}))); },
         {true, true, true}},
    };
    for (const Row& row : rows) {
        for (int permission = 0; permission < 3; ++permission) {
            SCOPED_TRACE(std::string(row.name) + " permission " + std::to_string(permission));
            // Each combination gets a new session, so neither an error text nor an open
            // transaction carries over from the one before.
            auto s = session(permission);
            bool refused = false;
            try {
                row.op(*s);
            } catch (const Exception& e) {
                // Only the permission text counts as a refusal. Any other exception fails the row,
                // since it would otherwise pass for an allowed call.
                refused = std::string(e.what()) == NASSession::kPermissionDenied;
                if (!refused) ADD_FAILURE() << "unexpected failure: " << e.getFullText();
            }
            EXPECT_EQ(!row.allowed[permission], refused);
            if (refused) {
                EXPECT_EQ(NASSession::kPermissionDenied, s->getError());
                // The permission check has to come before the transaction is opened; a refused
                // write must leave nothing to commit or roll back.
                EXPECT_FALSE(s->inTransaction());
            }
        }
    }
}

TEST_F(NASSessionTest, ActionAllowedByCommandType) {
    const struct {
        int permType;
        bool allowed[3];
    } cases[] = {{1, {true, true, false}}, {2, {true, false, false}}, {4, {true, true, true}},
                 {3, {false, false, false}}};
    for (const auto& c : cases)
        for (int permission = 0; permission < 3; ++permission) {
            // Asks the session directly, without running a command, and should agree with the
            // three command type rows of the matrix.
            auto s = session(permission);
            EXPECT_EQ(c.allowed[permission], s->actionAllowed(c.permType))
                << "type " << c.permType << " permission " << permission;
        }
    // An unknown type is refused without touching the error text.
    auto s = session(PERM_READ);
    // This refusal sets the error text, and the next call, with the unknown type, has to leave it
    // as it is.
    EXPECT_FALSE(s->actionAllowed(2));
    EXPECT_FALSE(s->actionAllowed(3));
    EXPECT_EQ(NASSession::kPermissionDenied, s->getError());
    EXPECT_THROW(s->execute("/config/agent", command("odd")), Exception);
}

TEST_F(NASSessionTest, UnidentifiedPeerNeverGetsFullPermission) {
    // Full permission is requested, but a peer without an identity is lowered to defaults only.
    // Both the write and the plain read of /config below then fail.
    auto anonymous = session(PERM_FULL, SessionPeer::unidentified());
    EXPECT_EQ(PERM_DEFAULTS_ONLY, anonymous->getPermission());
    EXPECT_FALSE(anonymous->isAdmin());
    EXPECT_THROW(anonymous->set("/config/label", DataSet("x")), Exception);
    EXPECT_THROW(anonymous->get("/config/label"), Exception);

    auto local = session(PERM_FULL, SessionPeer::localUser("alice"));
    EXPECT_EQ(PERM_FULL, local->getPermission());
    EXPECT_TRUE(local->isAdmin());
    EXPECT_EQ("alice", local->getPeer().name);
}

TEST_F(NASSessionTest, TransactionLife) {
    auto s = session();
    // Committing without an open transaction succeeds and opens none.
    EXPECT_TRUE(s->commit());
    EXPECT_FALSE(s->inTransaction());
    // The first write opens the transaction by itself; there is no separate begin call.
    s->set("/config/label", DataSet("one"));
    EXPECT_TRUE(s->inTransaction());
    EXPECT_STREQ("one", s->get("/config/label").value());
    // Reading from the database without a transaction shows the committed state, so the new label
    // is still missing here although the session already sees it.
    EXPECT_EQ(DataSet::NullDataSet, db->get("/config/label", nullptr, false, false));
    ASSERT_TRUE(s->commit());
    EXPECT_FALSE(s->inTransaction());
    EXPECT_STREQ("one", db->get("/config/label", nullptr, false, false).value());

    dbtest::ScriptedListener refuser("refuser");
    // Runs while the commit is being verified. Returning false stops the commit, and the text set
    // on the transaction becomes the session's error.
    refuser.onVerify = [](DB*, DBTransaction* tx, const std::string&, DataSet) {
        tx->setError("label refused");
        return false;
    };
    db->registerListener("/config/label", refuser, false);
    s->set("/config/label", DataSet("two"));
    EXPECT_FALSE(s->commit());
    EXPECT_EQ("label refused", s->getError());
    // A failed commit closes the transaction too, so the caller starts over with a new write
    // instead of repeating the commit.
    EXPECT_FALSE(s->inTransaction());
    // The listener is registered by reference and lives on this stack frame, so it must be removed
    // before the test returns. It would also refuse the next commit.
    db->unregisterListenerAll(refuser);
    s->set("/config/label", DataSet("three"));
    // Starting a new transaction clears the error left by the refused one.
    EXPECT_EQ("", s->getError());
    s->rollback();
    // Neither later write got through: "two" was refused and "three" rolled back.
    EXPECT_STREQ("one", db->get("/config/label", nullptr, false, false).value());
}

TEST_F(NASSessionTest, CommandDataSets) {
    auto s = session();
    EXPECT_STREQ("read", s->execute("/config/agent", command("read")).value());
    try {
        // Command types are compared exactly, so "DB" is not "db".
        s->execute("/config/agent", command("read", "DB", DataSet("x")));
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ("Unknown command typeDB", e.what());
    }
    EXPECT_THROW(s->execute("/config", command("add", "db")), Exception);
    try {
        // The param is filled in here, so that the unknown name is what gets refused. The
        // exception also carries the name and the kind of thing it names.
        s->execute("/config", command("nope", "db", DataSet("x")));
        ADD_FAILURE();
    } catch (const DBException& e) {
        EXPECT_STREQ("Unknown DB command nope", e.what());
        EXPECT_EQ("nope", e.getVal());
        EXPECT_EQ("command", e.getType());
    }
    // An empty batch is no error, but the answers differ in shape: a removal returns an empty
    // list, while exec-multi returns a data set without members.
    EXPECT_TRUE(s->execute("/config/servers", command("remove-multi", "db", DataSet(DataSet::LIST)))
                    .isEmptyList());
    EXPECT_EQ(0, s->execute("/config", command("exec-multi", "db", DataSet(DataSet::LIST)))
                     .numAtrributes());

    DataSet built = NASSession::generateCmdDS("statusReport", DataSet::NullDataSet, 1);
    EXPECT_STREQ("user-defined", built.getAttribute("type").value());
    // A null param is left out altogether rather than stored as an empty member.
    EXPECT_FALSE(built.isExist("param"));
    EXPECT_EQ(4, NASSession::getResponseType(command("exportToExcel", "db")));
    EXPECT_EQ(0, NASSession::getResponseType(command("get-multi", "db")));
}

TEST_F(NASSessionTest, ExecMultiNestingIsCapped) {
    auto s = session();
    // Each level runs one exec-multi below it; the innermost reads a value.
    DataSet cmd = command("read");
    // The loop includes both 0 and the limit, so it wraps the read in one exec-multi more than
    // allowed. Only the innermost item names a path, "agent"; the empty ones stay at /config.
    for (int level = 0; level <= NASSession::kMaxExecMultiDepth; ++level) {
        DataSet item(DataSet::OBJ);
        item.setAttribute("name", DataSet("inner"));
        item.setAttribute("path", DataSet(level == 0 ? "agent" : ""));
        item.setAttribute("command", cmd);
        DataSet items(DataSet::LIST);
        items.add(item);
        cmd = command("exec-multi", "db", items);
    }
    try {
        s->execute("/config", cmd);
        ADD_FAILURE() << "unbounded nesting ran";
    } catch (const Exception& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("nest deeper"));
    }
    // One level less is answered, and the depth resets after a failure.
    DataSet ok = cmd.getAttribute("param").get(0).getAttribute("command");
    EXPECT_NO_THROW(s->execute("/config", ok));
}

TEST_F(NASSessionTest, OngoingCommandsAnswerOnceAndAbortOnce) {
    auto s = session();
    Client first("client1", &journal), second("client2", &journal);
    OngoingCommandIface* one = s->executeOngoing("/config/agent", command("change"), &first);
    OngoingCommandIface* two = s->executeOngoing("/config/agent", command("change"), &second);
    ASSERT_NE(nullptr, one);
    ASSERT_NE(nullptr, two);
    EXPECT_EQ(30, one->getTimeout());
    EXPECT_EQ(2u, s->ongoingCount());

    // Immediate answers leave nothing behind.
    Client quick("quick", &journal);
    // A null pointer means that the answer has already been given through the response, so there
    // is nothing to abort and the count of pending commands stays at two.
    EXPECT_EQ(nullptr, s->executeOngoing("/config/agent", command("status"), &quick));
    EXPECT_EQ(1, quick.completes);
    EXPECT_EQ(nullptr, s->executeOngoing("/config", command("get-multi", "db", list({"label"})),
                                         &quick));
    EXPECT_EQ(2, quick.completes);
    EXPECT_EQ(2u, s->ongoingCount());

    // Drops what was recorded so far, so the comparison below sees only what the session's end
    // writes.
    journal.clear();
    s.reset();
    // Commands are aborted in the order they were started, and each one is told before its client
    // is.
    EXPECT_EQ((std::vector<std::string>{"cmd1 abortCommand", "client1 aborted", "cmd2 abortCommand",
                                         "client2 aborted"}),
              journal);
    EXPECT_EQ(1, commands.later[0]->aborts);
    EXPECT_EQ(1, commands.later[1]->aborts);
    // calls() covers every kind of answer, so 1 means that the abort was the only thing this
    // client heard.
    EXPECT_EQ(1, first.calls());
    EXPECT_EQ(1, second.calls());
}

TEST_F(NASSessionTest, ClientAbortReachesTheCommandOnceAndNoAnswerFollows) {
    auto s = session();
    Client client("client", &journal);
    OngoingCommandIface* ongoing = s->executeOngoing("/config/agent", command("change"), &client);
    ASSERT_NE(nullptr, ongoing);
    // The abort comes from the client's side. It reaches the command and takes it off the
    // session's list at once, without waiting for the session to end.
    ongoing->abortCommand();
    EXPECT_EQ(1, commands.later[0]->aborts);
    EXPECT_EQ(0u, s->ongoingCount());

    // A later command answers its own client, once, and leaves the list.
    Client next("next", &journal);
    ASSERT_NE(nullptr, s->executeOngoing("/config/agent", command("change"), &next));
    // Answers as a finished command would, through the response the listener kept. Completion also
    // removes the command from the pending ones.
    commands.later[1]->response->cmdComplete(DataSet("done"));
    EXPECT_EQ(1, next.completes);
    EXPECT_EQ(0u, s->ongoingCount());
    s.reset();
    // The client that aborted gets no answer at all, not even when the session ends. The counts
    // below show that neither command is aborted again.
    EXPECT_EQ(0, client.calls());
    EXPECT_EQ(1, next.calls());
    EXPECT_EQ(1, commands.later[0]->aborts);
    EXPECT_EQ(0, commands.later[1]->aborts);
}

TEST_F(NASSessionTest, IdentityHelpers) {
    auto s = session();
    const struct {
        const char* id;
        const char* hashed;
    } ids[] = {{"abc", "a9993e364706816a"}, {"", "da39a3ee5e6b4b0d"}};
    // Setting an id replaces the previous one. The hashed form has 16 hex digits, even for an
    // empty id.
    for (const auto& c : ids) {
        s->setId(c.id);
        EXPECT_EQ(c.id, s->getId(false));
        EXPECT_EQ(c.hashed, s->getId(true));
    }
    const struct {
        int source;
        bool admin;
    } sources[] = {{0, true},  {3, true},   {13, true},  {15, true}, {1, false},
                   {2, false}, {14, false}, {16, false}, {-1, false}};
    for (const auto& c : sources)
        EXPECT_EQ(c.admin, NASSession::isAdminSessionSource(c.source)) << c.source;

    EXPECT_EQ(0, s->getSource());
    // The caller owns the returned session, hence the unique_ptr. The source name "gui" maps to
    // 15, one of the admin sources in the table above.
    auto gui = std::unique_ptr<NASSession>(NASSession::generateSession(
        db, SessionPeer::internal("t"), "u", PERM_FULL, "gui", "", 2, SessionFlags::standard()));
    EXPECT_EQ(15, gui->getSource());

    int store = 0;
    // The pointer leads to an int on the stack and is only compared, so the session must hand it
    // back without using what it points to.
    s->addStore("a", reinterpret_cast<NASSession::Store*>(&store));
    // A name can be taken only once, even if the second store is null. Names are case-sensitive,
    // so "A" finds nothing.
    EXPECT_THROW(s->addStore("a", nullptr), Exception);
    EXPECT_EQ(reinterpret_cast<NASSession::Store*>(&store), s->getStore("a"));
    EXPECT_EQ(nullptr, s->getStore("A"));

    // A creator's end supersedes the web session it made.
    s->setCreatedWebSession(gui.get());
    EXPECT_FALSE(gui->isSuperseded());
    // gui has to be alive at this point, because the end of its creator writes the superseded mark
    // into it.
    s.reset();
    EXPECT_TRUE(gui->isSuperseded());
}

TEST_F(NASSessionTest, ImportTakesABareUploadedNameOrTheBodyOnly) {
    auto s = session();
    const std::string outside = mTemp / "outside.xml";
    // A copy of the real database file, so its content would be importable and the refusals below
    // can only come from the name.
    mTemp.writeFile("outside.xml", dbtest::readAll(dbFile()));
    // The link has a plain name inside the upload directory but leads out of it, so checking the
    // name alone would not be enough to refuse it.
    ASSERT_EQ(0, symlink(outside.c_str(), (mTemp / "upload/link.xml").c_str()));
    ASSERT_EQ(0, mkdir((mTemp / "upload/dir").c_str(), 0700));
    // Covers a parent path, a subdirectory, an empty name, the parent itself, a link, a directory
    // and an absolute path. The last entry points into `outside`, which must outlive the array.
    const char* refused[] = {"../outside.xml", "dir/x.xml", "", "..", "link.xml", "dir",
                             outside.c_str()};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        EXPECT_THROW(s->execute("/config", command("import", "db", obj({{"file", name}}))),
                     Exception);
    }
    mTemp.writeFile("upload/good.xml", dbtest::readAll(dbFile()));
    DataSet answer = s->execute("/config", command("import", "db", obj({{"file", "good.xml"}})));
    EXPECT_EQ(0, answer.getAttribute("rc").intValue());
    // The same data passed in the command body needs no file in the upload directory.
    answer = s->execute("/config",
                        command("import", "db", obj({{"content", dbtest::readAll(dbFile()).c_str()}})));
    EXPECT_EQ(0, answer.getAttribute("rc").intValue());
    // A "path" member is no source for an import, so a command with nothing else is refused.
    EXPECT_THROW(s->execute("/config", command("import", "db", obj({{"path", "/etc/passwd"}}))),
                 Exception);
}

}  // namespace

/*
 * Runs command lines through a CLI client against a database in a temporary folder, and checks the
 * printed text, the stored values and the files left behind. The fixture joins the command
 * handler, a client copied from its definition and a DBCLICtx with a session on the shared DB
 * instance. A test sends a line with run() and looks past the client with stored(), which reads
 * the database directly. The ping listener keeps its answer back until the test gives it, so a
 * command can be observed while it is pending. Paths for logs and the syslog file are redirected
 * before a command runs, and teardown undoes the setup from the client down to the database.
 */
#include "libmodules/DBCLICommands.h"

#include "common/Dlog.h"
#include "common/Paths.h"
#include "db/CmdResponseIface.h"
#include "db/CommandListener.h"
#include "db/DB.h"
#include "db/DefaultCfgStoreHelper.h"
#include "db/NASSession.h"
#include "db/OngoingCommandIface.h"
#include "libagent/CLIHandler.h"
#include "libmodules/DBCLICtx.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDBFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// Holds the kinds of field that the commands treat differently: string lists that are typed with
// commas, passwords that are shown masked, and users with username as primary key, which lets del
// name an entry by that word. The ping method exists for the exec tests.
const std::string kSchema = testdb::deviceSchema(testdb::kLocalSessionSource, R"(
    <class id="User">
        <field id="username" type="str"/>
        <field id="password" type="password" mandatory="false"/>
        <field id="tags" type="str[]" mandatory="false" nouuid="true"/>
        <field id="uid" type="str" mandatory="false"/>
    </class>
    <class id="Auth">
        <field id="users" type="User[]" primaryKey="username" mandatory="false"/>
    </class>
    <class id="DeviceHost">
        <field id="hostname" type="str" mandatory="false"/>
        <field id="names" type="str[]" mandatory="false" nouuid="true"/>
        <field id="note" type="str" mandatory="false"/>
        <field id="secret" type="password" mandatory="false"/>
        <method id="ping"/>
    </class>
    <class id="Config">
        <field id="device" type="DeviceHost"/>
        <field id="auth" type="Auth" mandatory="false"/>
    </class>
    <class id="DeviceStatus"/>)");

// "ping" answers only when the test says so.
class PendingPing : public CommandListener, public OngoingCommandIface {
public:
    DataSet execute(const std::string&, const std::string&, const std::string&, DataSet*, NASSession*) override {
        return DataSet("pong");
    }
    // Returning this makes the listener its own ongoing command, so a later cancel arrives at
    // abortCommand of the same object. The parameters are cloned because the test reads them after
    // exec has returned; a call without parameters leaves the null data set.
    OngoingCommandIface* executeOngoing(const std::string&, const std::string&, const std::string&, DataSet* params,
                                        CmdResponseIface* response, NASSession*) override {
        pending = response;
        param = params ? params->clone() : DataSet::NullDataSet;
        return this;
    }
    // Forgetting the response keeps a test from answering a command that was aborted. The counter
    // lets a test tell one abort from none or two.
    void abortCommand() override {
        pending = nullptr;
        ++aborts;
    }
    int getTimeout() override { return 60; }

    // Borrowed from the caller of executeOngoing and not deleted here. Completing a command does
    // not clear it, so a test that wants to see the next command arrive has to reset it first.
    CmdResponseIface* pending = nullptr;
    DataSet param;
    int aborts = 0;
};

// The client keeps its context as a void pointer, so the cast is needed for the DBCLICtx
// destructor to run. That destructor matters: it aborts a command that is still pending.
void destroyContext(void* context) { delete static_cast<DBCLICtx*>(context); }

// Each test starts with the hostname host1, an empty user list, a registered ping and a client
// whose session has full permissions.
class DBCLICommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testdb::makeDBFolders(mTemp, kSchema);
        ASSERT_EQ(mkdir((mTemp / "logs").c_str(), 0755), 0);
        // Without these overrides the output1 and syslog commands would work on the configured
        // locations instead of the temporary folder.
        Paths::setOverride(PathId::LogDir, mTemp / "logs");
        Paths::setOverride(PathId::SyslogConf, mTemp / "syslog.conf");
        mDB = DB::instance();
        mHelper.reset(new DefaultCfgStoreHelper(mTemp / "db/db.xml"));
        // The database gets a plain pointer to the helper. The helper is a member of the fixture,
        // so it is destroyed after TearDown has deleted the database.
        mDB->initPersistent(1, mHelper.get());
        ASSERT_TRUE(mDB->setWithTransaction("/config/device/hostname", DataSet("host1")));
        // auth is not mandatory in the schema, so the empty list is stored here to give the add
        // and del commands something to work on.
        DataSet auth(DataSet::OBJ);
        auth.setAttribute("users", DataSet(DataSet::LIST));
        ASSERT_TRUE(mDB->setWithTransaction("/config/auth", auth));
        mDB->registerCommandListener("DeviceHost", "ping", &mPing, CMD_PERM_PUBLIC, "");
        mHandler.reset(new CLIHandler);
        // Both command sets are registered before the client is copied from the definition, so
        // that the copy starts out with them.
        initDBCommands(mHandler.get());
        initGenericDbgCommands(mHandler.get());
        mHandler->setContext(nullptr, destroyContext, nullptr);
        cli_client_copy(&mCli, mHandler->getCLIDef());
        ASSERT_EQ(cli_client_init(&mCli, 0, nullptr, nullptr, true), 0);
        NASSession* session = NASSession::generateSession(mDB, SessionPeer::internal("CLI"), "CliUser", PERM_FULL,
                                                          "local", "", 2, SessionFlags::standard());
        mCli.client->context = new DBCLICtx(session, &mCli);
    }

    // The order matters. The client goes first, while the handler and the database that its
    // context uses still exist. The listener is unregistered through mDB, so that must come before
    // the delete, and deleting the instance lets the next test begin with its own folder.
    void TearDown() override {
        cli_client_done(&mCli);
        mHandler.reset();
        mDB->unregisterCommandListener("DeviceHost", "ping", "");
        delete DB::instance();
        Paths::clearOverrides();
    }

    // The buffer is emptied first, so the result holds just the output of this line. Text that
    // arrives later, such as the answer to a pending command, has to be read from the client's
    // capture.
    std::string run(const std::string& line) {
        cli_clearOutBuf(&mCli);
        mLast = cli_run_command(&mCli, line.c_str());
        return mCli.client->capture;
    }

    // Reads without the client's session, so changes in its open transaction do not show. A
    // missing value becomes "<null>", which keeps it apart from an empty list, "<list />".
    std::string stored(const std::string& path) {
        DataSet value = mDB->get(path, nullptr, true, false);
        return value == DataSet::NullDataSet ? "<null>" : DataSet::toXML(value, false, false);
    }

    TempDir mTemp;
    DB* mDB = nullptr;
    std::unique_ptr<DefaultCfgStoreHelper> mHelper;
    std::unique_ptr<CLIHandler> mHandler;
    PendingPing mPing;
    cli_def mCli;
    int mLast = 0;
};

TEST_F(DBCLICommandsTest, ShowSetAndValueForms) {
    EXPECT_NE(run("show /config/device/hostname").find("\"host1\""), std::string::npos);
    EXPECT_EQ(run("set /config/device/hostname host2"), "Setting /config/device/hostname (Success)\r\n");
    EXPECT_NE(run("show /config/device/hostname").find("\"host2\""), std::string::npos);

    // NOLIST and NULL are words with a special meaning: the first stores an empty list, the second
    // leaves the field without a value.
    run("set /config/device/names NOLIST");
    EXPECT_EQ(stored("/config/device/names"), "<list />");
    run("set /config/device/note NULL");
    EXPECT_EQ(stored("/config/device/note"), "<null>");

    // With more than one word after the path, the words are read as pairs of field and value. Here
    // secret gets s3cr3t and names gets a,b, which is split at the comma into two entries.
    EXPECT_EQ(run("set /config/device secret s3cr3t names a,b"), "Setting /config/device (Success)\r\n");
    EXPECT_EQ(stored("/config/device/names"), "<list><val>a</val><val>b</val></list>");
    std::string shown = run("show /config/device");
    // The password must appear as its placeholder, and its real text nowhere in the output.
    EXPECT_NE(shown.find("***DONTCHANGE***"), std::string::npos);
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos);
}

TEST_F(DBCLICommandsTest, UsageAndPathChecks) {
    // Some lines shorten the command word: "a" reaches add and "exe" reaches exec. In "set /a f v
    // g" the field g has no value, so the pairs do not come out even and the usage is printed.
    const struct {
        const char* line;
        const char* output;
    } cases[] = {
        {"set /a", "Specify a variable to set: set <path> [<val>] or [<field> <val> <field> <val> ...]\r\n"},
        {"set /a f v g", "Specify a variable to set: set <path> [<val>] or [<field> <val> <field> <val> ...]\r\n"},
        {"a", "Specify a variable to add: add <path> [<val>] or [<field> <val> <field> <val> ...]\r\n"},
        {"show", "Specify a variable to show (e.g. /config/device/hostname)\r\n"},
        {"del", "Specify a variable to del\r\n"},
        {"exe /a", "Specify a variable to add: exec <path> <command> [<field> <val> <field> <val> ...]\r\n"},
        {"set config/x 1", "The path must start with a '/' (e.g. /config/device/hostname)\r\n"},
        {"dbg csv config", "The path must start with a '/' (e.g. /config/auth/users)\r\n"},
        {"dbg csv /config/auth/users 2 a b", "Parameters should be either a path or path number field header filed "
                                             "header...\r\n"},
        {"dbg refs", "Specify a path to show references to and an optional results path prefix\r\n"},
        {"dbg timestamp maybe", "Usage: dbg timestamp on/off\r\n"},
        {"dbg output", "Redirect output to file or console not supported!\r\nLogs are always stored in files "
                       "under /flash/logs/ and/or /flash/big.ln/\r\n"},
        {"dbg output1", "Usage:\tdbg output1 <filename> [Max Log Size in MB (default - unlimited)]\r\n"
                        "Usage:\tdbg output1 console\r\n"},
        {"rollback", "Changes were rolled-back\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.line), c.output) << c.line;
    EXPECT_NE(run("dbg csv").find("Usage:\r\n\tdbg csv path"), std::string::npos);
}

TEST_F(DBCLICommandsTest, TransactionHoldsChangesUntilCommitAndRollsBackOnFailure) {
    EXPECT_EQ(run("start-transaction"), "");
    EXPECT_EQ(run("set /config/device/hostname inTx"), "Setting /config/device/hostname in current transaction\r\n");
    EXPECT_EQ(run("set /config/device/note n1"), "Setting /config/device/note in current transaction\r\n");
    EXPECT_NE(stored("/config/device/hostname").find("host1"), std::string::npos);
    // One failing set discards the whole transaction, including the note that was accepted before
    // it. The commit that follows still reports success, but the hostname remains host1.
    std::string failed = run("set /config/device/nosuch x");
    EXPECT_NE(failed.find(" - transaction rolled back, changes lost\r\n"), std::string::npos) << failed;
    EXPECT_NE(stored("/config/device/hostname").find("host1"), std::string::npos);
    EXPECT_EQ(stored("/config/device/note"), "<null>");
    EXPECT_EQ(run("commit"), "Changes committed successfully\r\n");
    EXPECT_NE(stored("/config/device/hostname").find("host1"), std::string::npos);

    run("start-transaction");
    run("set /config/device/hostname later");
    EXPECT_EQ(run("commit"), "Changes committed successfully\r\n");
    EXPECT_NE(stored("/config/device/hostname").find("later"), std::string::npos);

    // Outside a transaction there is nothing to roll back, so the error must not claim that
    // changes were lost.
    std::string outside = run("set /config/device/nosuch x");
    EXPECT_EQ(outside.find("rolled back"), std::string::npos) << outside;
}

TEST_F(DBCLICommandsTest, AddAndDeleteByKeyWord) {
    EXPECT_EQ(run("add /config/auth/users username alice tags x,y"), "Adding /config/auth/users (Success)\r\n");
    EXPECT_NE(stored("/config/auth/users").find("alice"), std::string::npos);
    // The word after the path is the primary key, so "alice" addresses the entry
    // /config/auth/users/alice.
    EXPECT_EQ(run("del /config/auth/users alice"), "Deleting /config/auth/users/alice (Success)\r\n");
    EXPECT_EQ(stored("/config/auth/users").find("alice"), std::string::npos);
}

TEST_F(DBCLICommandsTest, ExecWaitsForTheAnswerAndRefusesASecondOne) {
    // Nothing is printed yet because the listener holds its answer. A single word after the
    // command arrives as a plain value, not as a named field.
    EXPECT_EQ(run("exec /config/device ping hello"), "");
    ASSERT_NE(mPing.pending, nullptr);
    EXPECT_STREQ(mPing.param.value(""), "hello");
    EXPECT_EQ(run("exec /config/device ping"), "A previous command is pending\r\n");
    // The answer is delivered by the test and not by a command line, so the buffer is cleared here
    // by hand.
    cli_clearOutBuf(&mCli);
    CmdResponseIface* answer = mPing.pending;
    // Cleared before answering, so that the next check for a pending command can succeed only if
    // the new exec really reached the listener.
    mPing.pending = nullptr;
    answer->cmdComplete(DataSet("pong"));
    EXPECT_NE(mCli.client->capture.find("\"pong\""), std::string::npos);

    run("exec /config/device ping");
    ASSERT_NE(mPing.pending, nullptr);
    EXPECT_EQ(run("cancel"), "Command aborted\r\n");
    EXPECT_EQ(mPing.aborts, 1);
    run("exec /config/device ping");
    mPing.pending->cmdError(5, "it failed");
    EXPECT_EQ(mCli.client->capture, "it failed\r\n");
    std::string unknown = run("exec /config/device nosuch");
    EXPECT_FALSE(unknown.empty());
}

// The filter after the bar has no effect on show: host1 appears although it does not contain zzz.
// The dbg commands do honour it, giving a count of 0 and an empty output.
TEST_F(DBCLICommandsTest, ShowIsNotFilteredRefsAre) {
    EXPECT_NE(run("show /config/device/hostname | include zzz").find("host1"), std::string::npos);
    EXPECT_EQ(run("dbg refs /config/device | count"), "0\r\n");
    EXPECT_EQ(run("dbg level db | include zzz"), "");
}

// The system logger reads the file whole: a longer old line leaves nothing
// behind, and a file that cannot be replaced stays as it was.
TEST_F(DBCLICommandsTest, SyslogFileIsReplacedWholeOrLeftAsItWas) {
    const std::string path = mTemp / "syslog.conf";
    // This mask would reduce a newly created file to mode 0600. Expecting 0644 below therefore
    // proves that the mode does not depend on the mask of the process. The old mask returns before
    // the first ASSERT that could leave the test.
    const mode_t previous = umask(077);
    EXPECT_EQ(run("dbg syslog enable kern.warning @192.0.2.10"), "Enabled syslog\r\n");
    EXPECT_EQ(run("dbg syslog enable a b"), "Enabled syslog\r\n");
    umask(previous);
    EXPECT_EQ(mTemp.readFile("syslog.conf"), "a\tb\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777u, 0644u);

    ASSERT_EQ(unlink(path.c_str()), 0);
    // A directory in place of the file makes the replacement fail, whatever rights the test runs
    // with. The folder inside it keeps the directory from being removed as an empty one.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((path + "/kept").c_str(), 0700), 0);
    EXPECT_EQ(run("dbg syslog enable a b"), "Failed to enable syslog\r\n");
    struct stat kept {};
    EXPECT_EQ(stat((path + "/kept").c_str(), &kept), 0);
}

TEST_F(DBCLICommandsTest, SyslogLineIsWrittenWithoutAShell) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // If the line went through a shell, "touch x" would create x in the current folder. Working in
    // the temporary folder makes that visible, and the old folder is restored before the results
    // are checked.
    ASSERT_EQ(chdir(mTemp.path().c_str()), 0);
    std::string out = run("dbg syslog enable \"a;touch x\" y");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(out, "Enabled syslog\r\n");
    EXPECT_EQ(mTemp.readFile("syslog.conf"), "a;touch x\ty\n");
    EXPECT_NE(access((mTemp / "x").c_str(), F_OK), 0);

    // A tab separates the two columns of the file, so a target containing one is refused and the
    // earlier line stays. The refusal is a message only; the command still returns 0.
    EXPECT_EQ(run("dbg syslog enable \"kern.*\" \"@host\ttwo\""), "The facility and the target must be plain words\r\n");
    EXPECT_EQ(mLast, 0);
    EXPECT_EQ(mTemp.readFile("syslog.conf"), "a;touch x\ty\n");
    EXPECT_NE(run("dbg syslog enable kern.*").find("Usage:\tdbg syslog enable/disable"), std::string::npos);

    EXPECT_EQ(run("dbg syslog disable"), "Disabled syslog\r\n");
    EXPECT_NE(access((mTemp / "syslog.conf").c_str(), F_OK), 0);
}

TEST_F(DBCLICommandsTest, Output1AcceptsOnlyPlainNamesInTheLogFolder) {
    ASSERT_EQ(symlink((mTemp / "elsewhere").c_str(), (mTemp / "logs/link.log").c_str()), 0);
    // rot.log itself does not exist. It is refused because rot.log.old, the name beside it, is a
    // link that leads out of the log folder.
    ASSERT_EQ(symlink((mTemp / "elsewhere").c_str(), (mTemp / "logs/rot.log.old").c_str()), 0);
    for (const char* name : {"../x", "/etc/x", "sub/x", "..", "link.log", "rot.log"}) {
        std::string out = run(std::string("dbg output1 ") + name);
        EXPECT_NE(out.find("Only a plain file name inside"), std::string::npos) << name;
    }
    // From the log folder "../x" would create x here, and following either link would create
    // elsewhere. Neither file may exist after the refusals.
    EXPECT_NE(access((mTemp / "x").c_str(), F_OK), 0);
    EXPECT_NE(access((mTemp / "elsewhere").c_str(), F_OK), 0);

    std::string out = run("dbg output1 t.log 1");
    DlogFunc(DLOG_ERROR, "into the chosen file\n");
    // Output goes back to the console and the size limit set by the 1 above is reset before the
    // checks, because both settings outlive this test.
    std::string back = run("dbg output1 console");
    setMaxOutFileSize(0);
    EXPECT_EQ(out, "redirected output to " + (mTemp / "logs/t.log") + "\r\n");
    EXPECT_EQ(back, "Redirected output to console\r\n");
    EXPECT_NE(mTemp.readFile("logs/t.log").find("into the chosen file"), std::string::npos);
}

TEST_F(DBCLICommandsTest, LevelTableAndUsage) {
    std::string usage = run("dbg level");
    // A search with rfind from position 0 matches only at the very start, so this checks how the
    // text begins.
    EXPECT_EQ(usage.rfind("Usage: dbg level <level1> <level2> ...\r\n       dbg level <mask>\r\n", 0), 0u);
    const DBGLevelName* names = nullptr;
    int count = 0;
    // The rows are taken from the program's own table, so a level added there is checked without a
    // change here.
    getDbgLevelNames(&names, &count);
    ASSERT_GT(count, 0);
    for (int i = 0; i < count; ++i) {
        char row[128];
        snprintf(row, sizeof row, "0x%08X\t%s\r\n", static_cast<unsigned>(names[i].value), names[i].name);
        EXPECT_NE(usage.find(row), std::string::npos) << row;
    }
    char current[64];
    snprintf(current, sizeof current, "\r\n0x%08X\tCurrent dbg level\r\n", gDLevel.load());
    EXPECT_NE(usage.find(current), std::string::npos);

    EXPECT_NE(run("dbg level nosuchlevel").find("Usage: dbg level"), std::string::npos);
    // Names and numbers may be mixed on one line. The expected mask is built up by the same
    // function that parses a level word, first db and then 0x4.
    unsigned expected = 0;
    ASSERT_EQ(addDbgVal("db", &expected), 0);
    ASSERT_EQ(addDbgVal("0x4", &expected), 0);
    char setting[64];
    snprintf(setting, sizeof setting, "Setting debug level to 0x%08X\r\n", expected);
    EXPECT_EQ(run("dbg level db 0x4"), setting);
}

TEST_F(DBCLICommandsTest, ContextEndsTheSessionAndSilencesItsAnswers) {
    run("exec /config/device ping");
    ASSERT_NE(mPing.pending, nullptr);
    // Emptied after the exec, so that anything found later was printed while the context was being
    // destroyed.
    cli_clearOutBuf(&mCli);
    delete static_cast<DBCLICtx*>(mCli.client->context);
    // Cleared so that TearDown does not meet a context that is already deleted.
    mCli.client->context = nullptr;
    EXPECT_EQ(mPing.aborts, 1);
    EXPECT_EQ(mCli.client->capture, "");
}

}  // namespace

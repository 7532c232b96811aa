/*
 * Gives a session test a running database on private folders and the helpers to act on it. SetUp
 * prepares the folders from kSchema, redirects the upload path and calls start, which obtains the
 * database and initialises it; session then makes sessions on it. Client and LaterCommand count
 * the answers and aborts they get and can write to one shared journal, so that a test can check
 * their relative order. The database is reached through a single instance, so it has to be deleted
 * before the next test starts its own.
 */
#pragma once
// A started database on a schema with references, secrets, commands and
// session sources, in a private folder (etc, db and upload folders under a
// TempDir); deleted again after each test. Sessions are made with an
// identified peer unless a test says otherwise.
#include "common/Paths.h"
#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/DefaultCfgStoreHelper.h"
#include "db/NASSession.h"
#include "db/OngoingCommandIface.h"
#include "tests/support/DBTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestDBFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace sesstest {

// Adds classes to the schema that testdb builds. Share and Pin differ in the cascade setting of
// their reference, and accounts and mailboxes hold the same Account class, once with nouuid and
// once with a primary key, so that tests can compare these cases.
const std::string kSchema = testdb::deviceSchema(testdb::kAllSessionSources, R"(
    <class id="Filter">
        <meta id="abstract"/>
        <field id="field" type="str"/>
        <field id="restriction" type="str"/>
    </class>
    <class id="StringFilter" extends="Filter">
        <field id="value" type="str"/>
    </class>
    <class id="QueryParams">
        <field id="filters" type="Filter[]" mandatory="false" nouuid="true"/>
        <field id="startFrom" type="int" mandatory="false" min="0"/>
        <field id="countLimit" type="int" mandatory="false"/>
    </class>
    <class id="DBQueryParam">
        <field id="key" type="str"/>
        <field id="value" type="str"/>
    </class>
    <class id="Server">
        <field id="name" type="str"/>
        <field id="password" type="password" mandatory="false"/>
    </class>
    <class id="Share">
        <field id="label" type="str"/>
        <field id="server" type="ref"/>
    </class>
    <class id="Pin">
        <field id="label" type="str"/>
        <field id="server" type="ref" cascade="false"/>
    </class>
    <class id="Account">
        <field id="user" type="str"/>
        <field id="secret" type="str" sensitive="true"/>
    </class>
    <class id="Agent">
        <field id="name" type="str" mandatory="false"/>
        <method id="read"/>
        <method id="change"/>
        <method id="status"/>
        <method id="odd"/>
    </class>
    <class id="Config">
        <field id="agent" type="Agent"/>
        <field id="servers" type="Server[]" primaryKey="name" mandatory="false"/>
        <field id="shares" type="Share[]" mandatory="false"/>
        <field id="pins" type="Pin[]" mandatory="false"/>
        <field id="preferred" type="ref" mandatory="false"/>
        <field id="backups" type="ref[]" mandatory="false"/>
        <field id="account" type="Account" mandatory="false"/>
        <field id="accounts" type="Account[]" mandatory="false" nouuid="true"/>
        <field id="mailboxes" type="Account[]" primaryKey="user" mandatory="false"/>
        <field id="label" type="str" mandatory="false"/>
    </class>
    <class id="GUISessionParams">
        <field id="existingSession" type="str" mandatory="false"/>
        <field id="autoLogout" type="bool" mandatory="false"/>
    </class>
    <class id="DeviceStatus">
        <field id="counter" type="int"><default><val>0</val></default></field>
        <method id="genGUISession" param="GUISessionParams"/>
    </class>
    <class id="Limits">
        <field id="max" type="int"><default><val>5</val></default></field>
    </class>)");

// An answer channel that records what it was told, in order, into a shared
// journal.
class Client : public CmdResponseIface {
public:
    Client(std::string name, std::vector<std::string>* journal)
        : mName(std::move(name)), mJournal(journal) {}
    void cmdComplete(DataSet answer) override {
        ++completes;
        last = answer;
        note("complete");
    }
    void cmdError(int, const std::string& text) override {
        ++errors;
        errorText = text;
        note("error");
    }
    void cmdAborted() override {
        ++aborts;
        note("aborted");
    }
    int calls() const { return completes + errors + aborts; }

    int completes = 0, errors = 0, aborts = 0;
    DataSet last;
    std::string errorText;

private:
    void note(const char* what) {
        // The journal is borrowed and may be null; the counters work without it.
        if (mJournal) mJournal->push_back(mName + " " + what);
    }
    std::string mName;
    std::vector<std::string>* mJournal;
};

// A listener's command that answers later; records aborts into the journal.
class LaterCommand : public OngoingCommandIface {
public:
    LaterCommand(std::string name, std::vector<std::string>* journal)
        : mName(std::move(name)), mJournal(journal) {}
    void abortCommand() override {
        ++aborts;
        if (mJournal) mJournal->push_back(mName + " abortCommand");
    }
    int getTimeout() override { return 30; }
    int aborts = 0;
    // Starts null and is not touched by this class; whoever wants to answer later has to set it
    // first.
    CmdResponseIface* response = nullptr;

private:
    std::string mName;
    std::vector<std::string>* mJournal;
};

class SessionFixture : public ::testing::Test {
protected:
    static constexpr unsigned long long kVersion = 0x0006000002AF0002ULL;

    void SetUp() override {
        // Must come first: the upload folder is created inside mTemp next to the ones made here,
        // and start needs the schema in place.
        testdb::makeDBFolders(mTemp, kSchema);
        ASSERT_EQ(mkdir((mTemp / "upload").c_str(), 0700), 0);
        Paths::setOverride(PathId::UploadDir, mTemp / "upload");
        start();
    }

    void start() {
        db = DB::instance();
        // The database gets a pointer to a fixture member, as it does with helper below. Both must
        // outlive it, which holds because TearDown deletes the database before the members are
        // destroyed.
        db->setGenericLogger(&logger);
        helper.reset(new DefaultCfgStoreHelper(dbFile()));
        db->initPersistent(kVersion, helper.get());
    }

    // A new database on the same folders; fresh: without the stored file.
    void restart(bool fresh) {
        // The old database goes first, because start replaces the helper it was initialised with,
        // and because the stored file must be removed while no database is using it. start also
        // refreshes db; copies of the old pointer are invalid afterwards.
        delete DB::instance();
        if (fresh) ::unlink(dbFile().c_str());
        start();
    }

    void TearDown() override {
        // Asks for the instance instead of using db, so a database replaced by restart is the one
        // deleted. mTemp is declared first among the members and therefore goes last, after the
        // database has let go of its files.
        delete DB::instance();
        Paths::clearOverrides();
    }

    std::string dbFile() const { return mTemp / "db/db.xml"; }

    // The caller owns the session. It is made on the current db, so a test needs a new one after
    // restart.
    std::unique_ptr<NASSession> session(tUserPermission permission = PERM_FULL,
                                        SessionPeer peer = SessionPeer::internal("test")) {
        return std::unique_ptr<NASSession>(NASSession::generateSession(
            db, peer, "tester", permission, "local", "", 2, SessionFlags::standard()));
    }

    static DataSet obj(std::initializer_list<std::pair<const char*, const char*>> members) {
        // The object carries no class name, just the given members as text.
        DataSet o(DataSet::OBJ);
        for (const auto& m : members) o.setAttribute(m.first, DataSet(m.second));
        return o;
    }

    static DataSet list(std::initializer_list<const char*> values) {
        DataSet l(DataSet::LIST);
        for (const char* v : values) l.add(DataSet(v));
        return l;
    }

    TempDir mTemp;
    DB* db = nullptr;
    dbtest::RecordingLogger logger;
    std::unique_ptr<DefaultCfgStoreHelper> helper;
};

}  // namespace sesstest

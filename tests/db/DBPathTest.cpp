/*
 * Checks how the database resolves text paths to schema fields, engines and stored values, and how
 * changes made through those paths are committed. Looking up a field or a list position works
 * without start(), while reading or changing /config needs it first. Changes are collected in a
 * DBTransaction: reads given that transaction see them at once, reads given a null transaction see
 * them after commit. A keyed list names its elements by key, while jobs are reached by position or
 * UUID.
 */
#include "tests/support/DBTestSupport.h"

#include "db/DBEngine.h"
#include "db/Field.h"
#include "db/NonPersistentDBEngine.h"
#include "db/SchemaClass.h"

using dbtest::DBFixture;

namespace {

// The name given here later becomes the last segment of the element's path. enabled is passed as
// text although the schema types the field as bool.
DataSet backupSet(const char* name) {
    DataSet set(DataSet::OBJ, "BackupSet");
    set.setAttribute("name", DataSet(name));
    set.setAttribute("enabled", DataSet("true"));
    return set;
}

// Walks the list from begin() until atEnd(), so an empty list gives 0.
int length(DataSet list) {
    int n = 0;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it) ++n;
    return n;
}

}  // namespace

// TEST_F takes the suite name from the fixture class, so this empty subclass gives the tests a
// suite of their own on top of DBFixture.
class DBPath : public DBFixture {};

// The engine name matches in any case, but member names do not: /CONFIG works and /config/Agent
// throws. Empty segments are skipped, so config/agent//http/ resolves like /config/agent/http. A
// list and its element share one type text, and only the flag tells them apart. Elements need not
// exist, but a job must be named by a number or a UUID. One segment below a plain value still
// resolves as an element, and a second one throws.
TEST_F(DBPath, FieldLookUpTable) {
    struct Case {
        const char* path;
        const char* type;    // the field's type text, or null when it throws
        // Expected value of the flag that getFieldFromPath sets through its second argument.
        bool isElement;
        // Null beside a null type means that an exception is required but its text is left open.
        const char* error;   // the expected exception message
    } cases[] = {
        {"/config", "Config", false, nullptr},
        {"/CONFIG/agent/http/port", "int", false, nullptr},
        {"config/agent//http/", "Http", false, nullptr},
        {"/config/backupSets", "BackupSet[]", false, nullptr},
        {"/config/backupSets/daily", "BackupSet[]", true, nullptr},
        {"/config/backupSets/daily/enabled", "bool", false, nullptr},
        {"/config/backupSets/daily/folders/3", "str[]", true, nullptr},
        {"/config/jobs/2", "Job[]", true, nullptr},
        {"/config/jobs/5e0b1c1e-51a2-4c8a-8d53-1f0e2b7a9c11/title", "str", false, nullptr},
        {"/config/jobs/first", nullptr, false, "Type mismatch - actual [string] expected [UUID or int]"},
        {"/config/tags/0", "str[]", true, nullptr},
        {"/config/agent/http/port/x", "int", true, nullptr},
        {"/config/agent/http/port/x/y", nullptr, false, "Type mismatch - actual [val] expected [obj]"},
        {"/config/tags/0/x", nullptr, false, nullptr},
        {"/config/agent/nosuch", nullptr, false, nullptr},
        {"/config/Agent", nullptr, false, nullptr},
        {"/nosuch", nullptr, false, nullptr},
        {"/", nullptr, false, "Empty DB name specified"},
        {"", nullptr, false, "Empty DB name specified"},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a lookup that never writes the flag
        // fails the check below.
        bool isElement = !c.isElement;
        if (!c.type) {
            try {
                db->getFieldFromPath(c.path, isElement);
                // ADD_FAILURE records the error without leaving the test, so the remaining paths
                // are still tried.
                ADD_FAILURE() << c.path << " resolved";
            } catch (const DBException& e) {
                if (c.error) {
                    EXPECT_EQ(e.getMessage(), c.error) << c.path;
                }
            }
            continue;
        }
        Field* field = db->getFieldFromPath(c.path, isElement);
        EXPECT_STREQ(field->getType().typeName, c.type) << c.path;
        EXPECT_EQ(isElement, c.isElement) << c.path;
    }
}

// Zero means that the path names no list element, which includes a path ending at the list itself.
// In /config/backupSets/daily/enabled the result 2 is both the place of backupSets counted from
// one and the place of daily counted from zero.
TEST_F(DBPath, ArrayPositions) {
    EXPECT_EQ(db->hasArrayInPath("/config/agent/http"), 0);
    EXPECT_EQ(db->hasArrayInPath("/config/backupSets"), 0);
    EXPECT_EQ(db->hasArrayInPath("/config/backupSets/daily/enabled"), 2);
    EXPECT_EQ(db->hasArrayInPath("/proc/bgtasks/1"), 2);
}

TEST_F(DBPath, ReadsThroughReferencesFormAndAnyEngineCase) {
    start();
    EXPECT_STREQ(db->get("#config#agent#http#port", nullptr, false, false).value(), "80");
    EXPECT_STREQ(db->get("/CONFIG/agent/http/host", nullptr, false, false).value(), "localhost");
    // Nothing here adds an element x: the path alone is enough to pick the list's element class.
    EXPECT_EQ(db->constructFromPath("/config/backupSets/x").getClass(), std::string("BackupSet"));
    try {
        db->get("/nosuch/x", nullptr, false, false);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "No DB engine for DB \"nosuch\"");
    }
}

TEST_F(DBPath, ConfigPathsFailBeforeStart) {
    EXPECT_THROW(db->get("/config/agent", nullptr, false, false), DBException);
    // The status engine answers before start(), unlike the configuration, and a counter nobody has
    // set reads as 0.
    EXPECT_EQ(db->get("/status/counter", nullptr, false, false).intValue(), 0);
}

TEST_F(DBPath, TransactionSeesItsChangesOthersDoNot) {
    start();
    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    EXPECT_EQ(db->set("/config/agent/http/port", DataSet(8080), tx.get(), false, false),
              "/config/agent/http/port");
    EXPECT_EQ(db->get("/config/agent/http/port", tx.get(), false, false).intValue(), 8080);
    // Reading the parent must show the pending port too, so the change is laid over the stored
    // object and not only returned for its exact path.
    EXPECT_EQ(db->get("/config/agent/http", tx.get(), false, false).get("port").intValue(), 8080);
    EXPECT_EQ(db->get("/config/agent/http/port", nullptr, false, false).intValue(), 80);
    ASSERT_TRUE(db->commit(tx.get()));
    EXPECT_EQ(db->get("/config/agent/http/port", nullptr, false, false).intValue(), 8080);
}

TEST_F(DBPath, SetWithoutTransactionOnlyChecks) {
    start();
    // With a null transaction set still returns the path, but there is nowhere to record the
    // value, so the read below gives 80 again.
    EXPECT_EQ(db->set("/config/agent/http/port", DataSet(81), nullptr, false, false),
              "/config/agent/http/port");
    EXPECT_EQ(db->get("/config/agent/http/port", nullptr, false, false).intValue(), 80);
    std::unique_ptr<DBTransaction> tx(db->startTransaction("t"));
    // The refusal comes from set itself, before any commit, and leaves the transaction empty.
    EXPECT_THROW(db->set("/config/agent/http/port", DataSet(70000), tx.get(), false, false),
                 DBException);
    EXPECT_FALSE(tx->hasChanges()) << "a refused value records nothing";
}

TEST_F(DBPath, AddAndRemoveListElements) {
    start();
    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    // Elements of a keyed list are named by their key.
    EXPECT_EQ(db->add("/config/backupSets", backupSet("daily"), tx.get(), -1), "/config/backupSets/daily");
    EXPECT_EQ(db->add("/config/backupSets", backupSet("weekly"), tx.get(), -1),
              "/config/backupSets/weekly");
    // A Job has no key, so its title plays no part in the path: add returns its position, 0 for
    // the first. After the commit the same job is also reached by its UUID.
    DataSet job(DataSet::OBJ, "Job");
    job.setAttribute("title", DataSet("j"));
    EXPECT_EQ(db->add("/config/jobs", job, tx.get(), -1), "/config/jobs/0");
    // The element daily exists only in this transaction so far, yet set already accepts its path.
    EXPECT_EQ(db->set("/config/backupSets/daily", backupSet("daily"), tx.get(), false, false),
              "/config/backupSets/daily");
    ASSERT_TRUE(db->commit(tx.get()));
    EXPECT_STREQ(db->get("/config/backupSets/weekly/name", nullptr, false, false).value(), "weekly");
    // Copied into a std::string so that the text does not depend on the temporary DataSet returned
    // by get.
    const std::string uuid = db->get("/config/jobs/0", nullptr, false, false).getUUIDstr();
    EXPECT_STREQ(db->get("/config/jobs/" + uuid + "/title", nullptr, false, false).value(), "j");

    // The new transaction is started before the assignment destroys the old one, so for a moment
    // both objects exist.
    tx = db->startTransaction("t");
    DataSet removed = db->remove("/config/backupSets/daily", tx.get());
    EXPECT_STREQ(removed.get("name").value(), "daily");
    EXPECT_THROW(db->remove("/config/agent/http", tx.get()), DBException);
    // EXPECT_THROW hides the exception, so the same call is made again to compare its message.
    try {
        db->remove("/config/agent/http", tx.get());
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Remove is supported only on a list");
    }
    try {
        db->remove("/", tx.get());
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Invalid or empty path in DB remove");
    }
    // The refused removals above do not spoil the transaction: the removal of daily is still
    // committed, and weekly remains as the one element.
    ASSERT_TRUE(db->commit(tx.get()));
    EXPECT_THROW(db->get("/config/backupSets/daily", nullptr, false, false), DBException);
    EXPECT_EQ(length(db->get("/config/backupSets", nullptr, false, false)), 1);
}

// The database's add and remove reach the engine through set, which marks
// the configuration changed: both are stored.
TEST_F(DBPath, AddedAndRemovedElementsReachTheFile) {
    start();
    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    db->add("/config/backupSets", backupSet("monthly"), tx.get(), -1);
    ASSERT_TRUE(db->commit(tx.get()));
    // The file is read as soon as commit returns, so the element must be written by then. The
    // search covers the whole text, so the name must not occur elsewhere in the configuration.
    EXPECT_NE(dbtest::readAll(dbFile()).find("monthly"), std::string::npos);
    tx = db->startTransaction("t");
    db->remove("/config/backupSets/monthly", tx.get());
    ASSERT_TRUE(db->commit(tx.get()));
    EXPECT_EQ(dbtest::readAll(dbFile()).find("monthly"), std::string::npos);
}

TEST_F(DBPath, EngineRegistration) {
    DBEngine* first = db->getEngineByName("STATUS");
    // The last argument decides whether a taken name may be replaced. With false the call throws
    // and the first engine stays registered.
    EXPECT_THROW(db->registerEngine("status", std::make_unique<NonPersistentDBEngine>(db, "status"), false),
                 DBException);
    EXPECT_EQ(db->getEngineByName("status"), first);
    auto replacement = std::make_unique<NonPersistentDBEngine>(db, "status");
    // Taken before the move, because std::move into registerEngine leaves the unique_ptr empty.
    DBEngine* second = replacement.get();
    // Replacing hands ownership of the old engine back to the caller, which keeps it alive for the
    // pointer comparison below.
    std::unique_ptr<DBEngine> replaced = db->registerEngine("status", std::move(replacement), true);
    EXPECT_EQ(replaced.get(), first);
    EXPECT_EQ(db->getEngineByName("status"), second);
    try {
        // The engine is null as well, but the message is about the name.
        db->registerEngine("nosuch", nullptr, false);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Name \"nosuch\" is not allowed for DB engine");
    }
}

TEST_F(DBPath, QueriesAndDefaults) {
    start();
    ASSERT_TRUE(commitSet("/config/tags", [] {
        DataSet tags(DataSet::LIST);
        tags.add(DataSet("a"));
        tags.add(DataSet("b"));
        return tags;
    }()));
    // The segment after /defaults names a class, and the result is that whole object with its
    // default values. Further segments do not narrow it, and leaving out the class throws.
    EXPECT_EQ(db->get("/defaults/Http/ignored", nullptr, false, false).get("port").intValue(), 80);
    EXPECT_THROW(db->get("/defaults", nullptr, false, false), DBException);
    bool more = true;
    // An object of another class than QueryParams is refused as a query.
    DataSet params(DataSet::OBJ, "Http");
    try {
        db->advancedQuery("/config/tags", params, more, nullptr);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid query");
    }
    DataSet query(DataSet::OBJ, "QueryParams");
    // The list holds two tags, so a limit of 1 returns one of them and reports that more remain.
    query.setAttribute("countLimit", DataSet(1));
    DataSet page = db->advancedQuery("/config/tags", query, more, nullptr);
    EXPECT_EQ(length(page), 1);
    EXPECT_TRUE(more);
}

TEST_F(DBPath, WhereWeAreAtWhenIdle) {
    EXPECT_STREQ(db->whereWeAreAt(), "DB is not calling any transaction listener...\n");
}

TEST_F(DBPath, DefaultsAndProcRefuseUpdates) {
    struct Case {
        const char* engine;
        const char* message;
    } cases[] = {
        {"defaults", "Defaults DB does not support updates"},
        {"proc", "PROC DB does not support this functionality"},
    };
    for (const Case& c : cases) {
        DBEngine* engine = db->getEngineByName(c.engine);
        try {
            // The engine is called directly with a properly constructed Http object, so the
            // refusal concerns the update as such and not a bad value.
            engine->set({"Http"}, db->construct("Http"));
            ADD_FAILURE() << c.engine << " accepted a change";
        } catch (const DBException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

/*
 * Runs commits against a database with a real file and checks what reaches the file, the values in
 * memory and the listeners. A commit passes through canonizing, verifying, storing and applying: a
 * refusal by verify or a journal that cannot be written leaves file and values as they were, while
 * a failure in apply comes after the store and undoes nothing. Listeners are registered before
 * start(), so they also see the start-up apply. A transaction stays with the caller after a
 * failure and can be committed again.
 */
#include "tests/support/DBTestSupport.h"

#include "common/FSUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

using dbtest::DBFixture;
using dbtest::ScriptedListener;
using dbtest::exists;
using dbtest::readAll;

class DBCommit : public DBFixture {
protected:
    // Reads without a transaction and so sees the committed port, not one that is still pending in
    // a transaction.
    int port() { return db->get("/config/agent/http/port", nullptr, false, false).intValue(); }
};

TEST_F(DBCommit, StartWithEmptyFolderWritesTheTemplate) {
    start();
    const std::string text = readAll(dbFile());
    const size_t root = text.find("<db ");
    ASSERT_NE(root, std::string::npos) << text;
    const std::string rootTag =
        "<db xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:noNamespaceSchemaLocation=\"../../db/resources/db.xsd\" "
        "id=\"config\" version=\"1\" firmware=\"6.0.687.2\">";
    EXPECT_EQ(text.compare(root, rootTag.size(), rootTag), 0) << text;
    struct stat st;
    ASSERT_EQ(stat(dbFile().c_str(), &st), 0);
    // The mask also covers the setuid, setgid and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a data file, private and not executable";
    // Owner and group 0 are root, so the test has to run with rights that let it create such a
    // file.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(logger.count(40002), 1);
    EXPECT_FALSE(exists(dbFile() + ".journal"));
    EXPECT_EQ(port(), 80) << "the empty configuration is filled from the schema";
}

TEST_F(DBCommit, CommittedSetReachesTheFileWithoutJournal) {
    start();
    const std::string before = readAll(dbFile());
    ASSERT_TRUE(commitSet("/config/agent/http/port", DataSet(8443)));
    const std::string after = readAll(dbFile());
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("8443"), std::string::npos);
    EXPECT_FALSE(exists(dbFile() + ".journal"));
    EXPECT_EQ(logger.audits, 1);

    // A second start reads what the first one stored.
    delete DB::instance();
    // The fixture's pointer refers to the deleted object and has to be replaced before start()
    // uses it.
    db = DB::instance();
    start();
    EXPECT_EQ(port(), 8443);
    // The count runs over both starts, so the single entry is the one from the first, when there
    // was no file yet.
    EXPECT_EQ(logger.count(40002), 1) << "the stored file loads without a reset";
}

TEST_F(DBCommit, EmptyTransactionCallsNobodyAndStoresNothing) {
    ScriptedListener l("l");
    db->registerListener("/config", l, false);
    start();
    // Drops the calls made during start-up, so that whatever is recorded later comes from the
    // empty commit.
    l.calls.clear();
    const std::string before = readAll(dbFile());
    // With the file gone, a flush would show by creating it again; comparing contents would miss a
    // rewrite with the same text.
    ASSERT_EQ(unlink(dbFile().c_str()), 0);
    EXPECT_TRUE(db->commit(db->startTransaction("empty").get()));
    EXPECT_TRUE(l.calls.empty());
    EXPECT_FALSE(exists(dbFile())) << "nothing was flushed";
}

TEST_F(DBCommit, VerifyRefusalStoresNothing) {
    ScriptedListener guard("guard");
    guard.onVerify = [](DB*, DBTransaction* tx, const std::string&, DataSet data) {
        // Other ports pass, which the commit of 1235 at the end relies on.
        if (data.get("port").intValue() != 1234) return true;
        tx->setError("port 1234 is reserved");
        return false;
    };
    db->registerListener("/config/agent/http", guard, false);
    start();
    const std::string before = readAll(dbFile());
    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    db->set("/config/agent/http/port", DataSet(1234), tx.get(), false, false);
    EXPECT_FALSE(db->commit(tx.get()));
    EXPECT_EQ(tx->error, "port 1234 is reserved");
    // The refused change stays in the transaction, while the file and the committed port below
    // keep their old state.
    EXPECT_TRUE(tx->hasChanges());
    EXPECT_EQ(readAll(dbFile()), before);
    EXPECT_EQ(port(), 80);
    EXPECT_EQ(std::count(guard.calls.begin(), guard.calls.end(), "apply /config/agent/http"), 1)
        << "only the start-up apply";
    // This form takes no transaction from the caller and reports the refusal as false. The next
    // call shows that a refusal does not block later commits.
    EXPECT_FALSE(db->setWithTransaction("/config/agent/http/port", DataSet(1234)));
    EXPECT_TRUE(db->setWithTransaction("/config/agent/http/port", DataSet(1235)));
    EXPECT_EQ(port(), 1235);
}

TEST_F(DBCommit, OnlyTheMainThreadCommits) {
    start();
    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    db->set("/config/agent/http/port", DataSet(81), tx.get(), false, false);
    std::string message;
    std::thread worker([&] {
        // The exception has to be caught inside the worker, since one that leaves a thread
        // function ends the process. The main thread reads message after join(), so the string
        // needs no lock.
        try {
            db->commit(tx.get());
        } catch (const Exception& e) {
            message = e.what();
        }
    });
    worker.join();
    EXPECT_EQ(message, "Only main thread can commit to DB");
    EXPECT_EQ(port(), 80);
    EXPECT_TRUE(db->commit(tx.get())) << "the caller still owns the transaction";
    EXPECT_EQ(port(), 81);
}

TEST_F(DBCommit, CanonizePingPongEndsInTheLoopError) {
    ScriptedListener ping("ping"), pong("pong");
    int turns = 0;
    // Each one flips the value the other one set, so canonizing never settles.
    auto flip = [&turns](DB* d, DBTransaction* tx, const std::string&, DataSet) {
        ++turns;
        d->set("/config/agent/name", DataSet(turns % 2 ? "ping" : "pong"), tx, false, false);
        return true;
    };
    db->registerListener("/config/agent", ping, false);
    db->registerListener("/config/agent/http", pong, false);
    start();
    // The callbacks are set after start(), so the endless exchange begins with the commit under
    // test and not during start-up.
    ping.onCanonize = flip;
    pong.onCanonize = flip;
    const std::string before = readAll(dbFile());
    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    db->set("/config/agent/http/port", DataSet(99), tx.get(), false, false);
    try {
        db->commit(tx.get());
        FAIL();
    } catch (const Exception& e) {
        // Searching backwards from position 0 can match at the very start and nowhere else, so
        // this is a prefix check. The place named after the prefix is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Loop while canonizing database last stop at ", 0), 0u)
            << e.what();
    }
    // The bounds do not pin the exact limit: canonizing must allow several rounds but give up
    // soon.
    EXPECT_GE(turns, 9);
    EXPECT_LE(turns, 20);
    EXPECT_EQ(readAll(dbFile()), before);
    EXPECT_EQ(port(), 80);
    // The note about the running listener must be cleared even when an exception ends the commit.
    EXPECT_STREQ(db->whereWeAreAt(), "DB is not calling any transaction listener...\n");
}

TEST_F(DBCommit, CanonizeCompletesPendingData) {
    ScriptedListener namer("namer");
    namer.onCanonize = [](DB* d, DBTransaction* tx, const std::string&, DataSet data) {
        // Once the name is filled, the callback returns false and sets nothing, which lets
        // canonizing settle.
        if (data.get("name") != DataSet::NullDataSet && data.get("name").value()[0]) return false;
        d->set("/config/agent/name", DataSet("named"), tx, false, false);
        return true;
    };
    ScriptedListener broken("broken");
    broken.onCanonize = [](DB*, DBTransaction*, const std::string&, DataSet) -> bool {
        // An exception while canonizing does not stop the commit, which still succeeds below; one
        // thrown while verifying does, as VerifyExceptionFailsAsPlainException shows.
        throw DBException("canonize bug");
    };
    db->registerListener("/config/agent", namer, false);
    db->registerListener("/config/agent/http", broken, false);
    start();
    ASSERT_TRUE(commitSet("/config/agent/http/port", DataSet(82)));
    EXPECT_STREQ(db->get("/config/agent/name", nullptr, false, false).value(), "named");
}

TEST_F(DBCommit, ApplyFailureIsReportedAfterTheStore) {
    ScriptedListener failing("failing"), fine("fine");
    std::string phase;
    // The phase is read inside the callback, because whereWeAreAt() describes a listener just
    // while it is being called. The callback is in place before start(), so the start-up apply
    // meets the same exception and start() has to get past it.
    failing.onApply = [&](DataSet) {
        phase = db->whereWeAreAt();
        throw Exception("apply went wrong");
    };
    db->registerListener("/config/agent/http", failing, false);
    db->registerListener("/config/agent", fine, false);
    start();
    fine.calls.clear();
    try {
        commitSet("/config/agent/http/port", DataSet(8081));
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.getMessage(), "apply went wrong\n");
    }
    EXPECT_EQ(phase.rfind("DB is applying a transaction at ", 0), 0u) << phase;
    // By the time apply runs, the change is already stored, so the new port stays in memory and in
    // the file despite the exception.
    EXPECT_EQ(port(), 8081);
    EXPECT_NE(readAll(dbFile()).find("8081"), std::string::npos);
    // One failing listener does not keep the other from being applied.
    EXPECT_EQ(fine.calls.back(), "apply /config/agent");
}

TEST_F(DBCommit, VerifyExceptionFailsAsPlainException) {
    ScriptedListener thrower("thrower");
    thrower.onVerify = [](DB*, DBTransaction*, const std::string&, DataSet) -> bool {
        throw DBException("verify bug");
    };
    db->registerListener("/config/agent", thrower, false);
    start();
    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    db->set("/config/agent/name", DataSet("x"), tx.get(), false, false);
    try {
        db->commit(tx.get());
        FAIL();
    } catch (const DBException&) {
        FAIL() << "a commit failure arrives as a plain Exception";
    } catch (const Exception& e) {
        // The type changes on the way out, but the text of the original exception is kept.
        EXPECT_STREQ(e.what(), "verify bug");
    }
    EXPECT_STREQ(db->whereWeAreAt(), "DB is not calling any transaction listener...\n");
}

TEST_F(DBCommit, DamagedFileIsKeptAside) {
    // The text breaks off inside a tag, so it cannot be parsed even though the firmware attribute
    // is complete.
    const std::string damaged = "<db id=\"config\" firmware=\"6.0.687.2\"><obj class=\"Config\"><att";
    mTemp.writeFile("db/db.xml", damaged);
    start();
    std::string kept;
    void* cursor = nullptr;
    std::string entry;
    // The name of the kept file has a variable ending, so the folder is searched by prefix. The
    // loop goes on while a call returns 1, and the cursor is released after it.
    for (int rc = FSUtils::getFirstFileInDir(dbDir().c_str(), &cursor, entry); rc == 1;
         rc = FSUtils::getNextFileInDir(&cursor, entry))
        if (entry.rfind("db.xml.bad-", 0) == 0) kept = entry;
    FSUtils::deleteDirCursor(cursor);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(readAll(dbDir() + "/" + kept), damaged);
    EXPECT_EQ(logger.count(40002), 1);
    EXPECT_EQ(port(), 80);
    // Besides the kept copy, a fresh file has been written under the usual name.
    EXPECT_NE(readAll(dbFile()).find("firmware=\"6.0.687.2\""), std::string::npos);
}

TEST_F(DBCommit, RefusedJournalFailsTheCommitAndChangesNothing) {
    start();
    // Gives the counter a known committed value, so that a lost rollback would show as 2 instead
    // of 1.
    ASSERT_TRUE(commitSet("/status/counter", DataSet(1)));
    const std::string before = readAll(dbFile());
    // A non-empty folder where the journal goes: no file can be written there.
    ASSERT_EQ(mkdir((dbFile() + ".journal").c_str(), 0700), 0);
    mTemp.writeFile("db/db.xml.journal/keep", "x");

    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    db->set("/config/agent/http/port", DataSet(9000), tx.get(), false, false);
    // The same transaction changes a value under /config and one under /status, so a commit that
    // took effect in part would show in one of the two.
    db->set("/status/counter", DataSet(2), tx.get(), false, false);
    EXPECT_THROW(db->commit(tx.get()), Exception);
    EXPECT_EQ(readAll(dbFile()), before);
    EXPECT_EQ(port(), 80);
    EXPECT_EQ(db->get("/status/counter", nullptr, false, false).intValue(), 1)
        << "all engines or none";
    EXPECT_EQ(logger.count(40003), 1);

    // Removes the obstacle but leaves the transaction alone: both changes must still be in it for
    // the second commit.
    ASSERT_EQ(unlink((dbFile() + ".journal/keep").c_str()), 0);
    ASSERT_EQ(rmdir((dbFile() + ".journal").c_str()), 0);
    EXPECT_TRUE(db->commit(tx.get())) << "the kept transaction commits once the disk takes it";
    EXPECT_EQ(port(), 9000);
    EXPECT_NE(readAll(dbFile()).find("9000"), std::string::npos);
}

TEST_F(DBCommit, FailedRenameFailsTheCommit) {
    start();
    // The configuration file turned into a folder: the journal cannot replace it.
    ASSERT_EQ(unlink(dbFile().c_str()), 0);
    // rename() cannot put a regular file in the place of a directory, so the store fails at the
    // replacing step and not while writing the journal.
    ASSERT_EQ(mkdir(dbFile().c_str(), 0700), 0);
    mTemp.writeFile("db/db.xml/keep", "x");
    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    db->set("/config/agent/http/port", DataSet(9001), tx.get(), false, false);
    EXPECT_THROW(db->commit(tx.get()), Exception);
    EXPECT_EQ(port(), 80);
    EXPECT_EQ(logger.count(40003), 1);
    // A failed replacement must not leave the journal behind.
    EXPECT_FALSE(exists(dbFile() + ".journal"));
}

namespace {
// Replaces the file like the real store, then reports that the sync after
// the rename failed (a disk cannot be made to refuse an fsync on demand).
class UnsyncedStoreHelper : public DefaultCfgStoreHelper {
public:
    using DefaultCfgStoreHelper::DefaultCfgStoreHelper;
    StoreOutcome closeStore(bool commit) override {
        const StoreOutcome outcome = DefaultCfgStoreHelper::closeStore(commit);
        // Changes the outcome just for a commit that was really stored; a rollback or an earlier
        // failure passes through as it is.
        if (!failSync || !commit || outcome != StoreOutcome::Stored) return outcome;
        errno = EIO;
        return StoreOutcome::NotSynced;
    }
    // Off at first, so that the store helper works normally during initPersistent.
    bool failSync = false;
};
}  // namespace

TEST_F(DBCommit, FailedSyncAfterTheRenameSaysTheFileHoldsTheNewContent) {
    auto store = std::make_unique<UnsyncedStoreHelper>(dbFile());
    // Keeps access to failSync after ownership has moved to the fixture's helper, which must hold
    // the object as long as the database uses it.
    UnsyncedStoreHelper* unsynced = store.get();
    helper = std::move(store);
    db->initPersistent(kVersion, helper.get());
    unsynced->failSync = true;
    std::unique_ptr<DBTransaction> tx = db->startTransaction("t");
    db->set("/config/agent/http/port", DataSet(9002), tx.get(), false, false);
    try {
        db->commit(tx.get());
        FAIL() << "a store that did not reach the disk durably fails the commit";
    } catch (const Exception& e) {
        const std::string text = e.getFullText();
        // After the rename the file already has the new content, so the message must say that and
        // must not claim that the file is unchanged.
        EXPECT_NE(text.find("holds the new content"), std::string::npos) << text;
        EXPECT_EQ(text.find("as it was"), std::string::npos) << text;
    }
    EXPECT_NE(readAll(dbFile()).find("9002"), std::string::npos) << "the rename had happened";
    EXPECT_EQ(logger.count(40003), 1);
}

TEST_F(DBCommit, ReadersOnOtherThreadsSeeWholeCommits) {
    start();
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        int last = 0;
        while (!done) {
            // A single get() fetches the whole object, so port and host belong to the same commit.
            // With two separate reads, a commit could fall between them.
            DataSet http = db->get("/config/agent/http", nullptr, false, false);
            const int p = http.get("port").intValue();
            // port and host are always written together.
            const std::string host = http.get("host").value();
            // The writer raises the port from 100 to 159, so a lower port than last time means
            // that an older state came back. Port 159 must come with host h159; 80 is exempt,
            // because it is the value before the first commit, with no matching host.
            if (p < last || (p != 80 && host != "h" + std::to_string(p))) ++badReads;
            last = p;
            ++reads;
        }
    });
    for (int i = 100; i < 160; ++i) {
        // Both attributes go into one object and one commit, which is what lets the reader treat a
        // mismatch as a torn state.
        DataSet http(DataSet::OBJ, "Http");
        http.setAttribute("port", DataSet(i));
        http.setAttribute("host", DataSet(("h" + std::to_string(i)).c_str()));
        ASSERT_TRUE(commitSet("/config/agent/http", http));
    }
    while (reads < 10) std::this_thread::yield();
    // The wait above makes sure that the reader got through at least ten reads, so a count of zero
    // bad reads means something.
    done = true;
    reader.join();
    EXPECT_EQ(badReads, 0);
}

/*
 * Registers suppliers on paths below /proc and checks that reads through the database are answered
 * by the objects they build. The fixture finds the engine by name, and the engine owns a supplier
 * from its successful registration on. One helper supplier records its calls and how many of its
 * kind are alive; another blocks inside a read until a second thread has changed the database.
 */
#include "tests/support/DBTestSupport.h"

#include "db/CommandListener.h"
#include "db/ProcDBEngine.h"
#include "db/ProcHandler.h"

#include <chrono>
#include <future>
#include <thread>

using dbtest::DBFixture;

namespace {

// The counter behind alive must outlive the supplier, because the destructor still writes to it
// when the engine goes away.
class CountingSupplier : public ProcHandler {
public:
    CountingSupplier(int x, int* alive) : mX(x), mAlive(alive) { ++*mAlive; }
    ~CountingSupplier() override { --*mAlive; }
    DataSet supply(const std::string& path) override {
        // Keeps the paths in call order, so a test can see both how often the supplier was asked
        // and for what.
        paths.push_back(path);
        // A negative number supplies an object of the wrong class.
        DataSet a(DataSet::OBJ, mX < 0 ? "Http" : "ProcA");
        a.setAttribute("x", DataSet(mX));
        return a;
    }
    std::vector<std::string> paths;

private:
    int mX;
    int* mAlive;
};

// Does nothing when executed; it exists only so that there is something to register.
class NoCommand : public CommandListener {
public:
    DataSet execute(const std::string&, const std::string&, const std::string&, DataSet*, NASSession*) override {
        return DataSet();
    }
};

// While it supplies, another thread changes the database (a command
// listener's registration takes its lock exclusively) and the supplier
// waits for that, as a module's supplier waits for a lock that a thread
// changing the database holds.
class StoreWaitingSupplier : public ProcHandler {
public:
    explicit StoreWaitingSupplier(DB* db) : mDB(db) {}
    // Destroying a thread that is still joinable terminates the process, so a test that stops
    // before finish() relies on this join.
    ~StoreWaitingSupplier() override {
        if (mWriter.joinable()) mWriter.join();
    }
    DataSet supply(const std::string&) override {
        // A promise gives out its future only once, so this supplier can answer a single read.
        std::future<void> stored = mStored.get_future();
        mWriter = std::thread([this] {
            mDB->registerCommandListener("UIStatusReport", "reset", &mListener, CMD_PERM_CHANGE, "");
            mStored.set_value();
        });
        // The time limit turns a deadlock into a failure. If the read held the lock, the writer
        // could not get on, the wait would end after 30 seconds and the flag would be false.
        storedMeanwhile = stored.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        DataSet a(DataSet::OBJ, "ProcA");
        a.setAttribute("x", DataSet(1));
        return a;
    }
    void finish() { mWriter.join(); }
    bool storedMeanwhile = false;

private:
    DB* mDB;
    // Registered by its address, so it must be unregistered before the supplier is deleted.
    NoCommand mListener;
    std::promise<void> mStored;
    std::thread mWriter;
};

}  // namespace

class ProcEngine : public DBFixture {
protected:
    // The cast is unchecked. The engine is looked up on each call, so the result follows db when a
    // test replaces it.
    ProcDBEngine* proc() { return static_cast<ProcDBEngine*>(db->getEngineByName("proc")); }
    int alive = 0;
};

TEST_F(ProcEngine, SuppliersAnswerAtAboveAndBelowTheirPaths) {
    EXPECT_TRUE(db->get("/proc/info", nullptr, false, false) == DataSet::NullDataSet)
        << "no supplier: the field's default";
    // The engine owns the supplier once it is registered; the pointer is kept only to read its
    // recorded paths.
    CountingSupplier* a = new CountingSupplier(1, &alive);
    ASSERT_TRUE(proc()->registerHandler("/proc/info/a", a));
    ASSERT_TRUE(proc()->registerHandler("/proc/info/b", new CountingSupplier(2, &alive)));

    DataSet info = db->get("/proc/info", nullptr, false, false);
    EXPECT_EQ(info.get("a/x").intValue(), 1);
    EXPECT_EQ(info.get("b/x").intValue(), 2);
    EXPECT_EQ(db->get("/proc/info/a", nullptr, false, false).get("x").intValue(), 1);
    // One entry comes from reading /proc/info and one from reading /proc/info/a. Both hold the
    // supplier's own path, and the second read asked again instead of reusing the first answer.
    EXPECT_EQ(a->paths, (std::vector<std::string>{"/proc/info/a", "/proc/info/a"}));
    EXPECT_TRUE(db->get("/proc/bgtasks", nullptr, false, false) == DataSet::NullDataSet);
}

TEST_F(ProcEngine, PathsMatchWholeComponentsOnly) {
    ASSERT_TRUE(proc()->registerHandler("/proc/info/a", new CountingSupplier(1, &alive)));
    // "/proc/info/ab" starts with the text "/proc/info/a", so a plain prefix comparison would
    // wrongly pick the supplier on a.
    EXPECT_TRUE(db->get("/proc/info/ab", nullptr, false, false) == DataSet::NullDataSet)
        << "a supplier on a never answers for ab";
    ASSERT_TRUE(proc()->registerHandler("/proc/info/ab", new CountingSupplier(3, &alive)));
    EXPECT_EQ(db->get("/proc/info/ab", nullptr, false, false).get("x").intValue(), 3);
    DataSet info = db->get("/proc/info", nullptr, false, false);
    EXPECT_EQ(info.get("a/x").intValue(), 1);
    EXPECT_EQ(info.get("ab/x").intValue(), 3);
}

TEST_F(ProcEngine, RegistrationRefusals) {
    ASSERT_TRUE(proc()->registerHandler("/proc/info/a", new CountingSupplier(1, &alive)));
    // With a supplier on /proc/info/a, the paths above it, equal to it and below it are all taken.
    // /status/counter lies outside /proc.
    struct Case {
        const char* path;
    } refused[] = {{"/proc/info"}, {"/proc/info/a"}, {"/proc/info/a/x"}, {"/status/counter"}, {"/proc/bgtasks/1"},
                   {"/proc/nosuch"}};
    for (const Case& c : refused) {
        // A refused supplier stays with the caller. This one lives on the stack, so an engine that
        // kept or deleted it would be left with a bad pointer.
        CountingSupplier supplier(0, &alive);
        EXPECT_FALSE(proc()->registerHandler(c.path, &supplier)) << c.path;
    }
    // Each refused supplier raised the count to 2 and lowered it again at the end of its round,
    // which leaves the registered one.
    EXPECT_EQ(alive, 1);
}

TEST_F(ProcEngine, SuppliedDataMustFitTheSchema) {
    // With -1 the supplier returns an object of class "Http" where this path expects another, and
    // the read must throw instead of passing it on.
    ASSERT_TRUE(proc()->registerHandler("/proc/info/a", new CountingSupplier(-1, &alive)));
    EXPECT_THROW(db->get("/proc/info/a", nullptr, false, false), DBException);
}

TEST_F(ProcEngine, EngineDeletesItsSuppliers) {
    ASSERT_TRUE(proc()->registerHandler("/proc/info/a", new CountingSupplier(1, &alive)));
    EXPECT_EQ(alive, 1);
    // Deleting the database takes the engine and its supplier with it, so the count drops from 1
    // to 0.
    delete DB::instance();
    db = DB::instance();
    EXPECT_EQ(alive, 0);
}

TEST_F(ProcEngine, ASupplierRunsWithoutTheDatabasesLock) {
    auto* supplier = new StoreWaitingSupplier(db);
    ASSERT_TRUE(proc()->registerHandler("/proc/info/a", supplier));
    EXPECT_EQ(db->get("/proc/info/a", nullptr, false, false).get("x").intValue(), 1);
    // Waits for the writer to end, so that the registration is complete before it is undone below.
    supplier->finish();
    EXPECT_TRUE(supplier->storedMeanwhile) << "the read held the database while its supplier ran";
    // The listener is a member of the supplier, which the engine deletes later; left registered,
    // it would dangle.
    db->unregisterCommandListener("UIStatusReport", "reset", "");
}

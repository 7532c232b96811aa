// The composite progress callback's forwarding rules.
#include "libcloudBackup/syncTransfer/CompositeSyncProgCallback.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Answers every call with its configured value and logs the call.
class Recorder : public SyncProgCallback {
public:
    // Recorders that share one log show the order of calls between them, not just that they were
    // called. The log is held by reference and must outlive them.
    Recorder(const std::string& name, std::vector<std::string>& log) : mName(name), mLog(log) {}
    int updateTotal(const std::string&, int, long long, E_BgTaskInternalStatus) override { return note("total"); }
    int updateChanged(const std::string&, long long, long long, E_BgTaskInternalStatus) override {
        return note("changed");
    }
    // Keeps the byte count so a test can see that the argument itself was passed on.
    int updateTransferred(const std::string&, int, long long bytes, long long) override {
        lastBytes = bytes;
        return note("transferred");
    }
    int updateSystemFiles(int) override { return note("system"); }
    int eraseTransferred(long long) override { return note("erase"); }
    int updateDeleted(const std::string&, E_BgTaskInternalStatus, long long) override { return note("deleted"); }
    void setSyncStatus(eRSSyncStatus, const std::string&, const std::string&, int&, E_BgTaskInternalStatus,
                       bool) override {
        note("setStatus");
    }
    void updateAnalyzed(long long) override { note("analyzed"); }
    // The cast lets the one configured `answer` serve here too: 1 becomes a non-zero status.
    eRSSyncStatus getSyncStatus() override { return static_cast<eRSSyncStatus>(note("getStatus")); }
    // Returns `msg` and ignores `answer`, because the composite picks messages by their text and
    // not by a number.
    std::string getMsg() override {
        note("getMsg");
        return msg;
    }
    int getRC() override { return note("getRC"); }
    void setUpdatedTotal() override { note("setUpdatedTotal"); }
    int getTotalFiles() override { return note("getTotal"); }
    int getSystemFiles() override { return note("getSystem"); }
    void fileEnded(const std::string&, const std::string&, const std::string&, const tDateTime&, eRSSyncStatus,
                   const std::string&, const FileSyncStatistics&, const bool&) override {
        note("fileEnded");
    }
    void fileSyncEnded(const SyncedFolderRef&, const std::string&, const std::string&, const tDateTime&, eRSSyncStatus,
                       const std::string&, const FileSyncStatistics&, const bool&, eSyncDirection) override {
        note("fileSyncEnded");
    }
    void fileDeleted(const std::string&, const std::string&, const std::string&, long long&) override {
        note("fileDeleted");
    }

    // 0 lets the composite go on to the next callback; a non-zero value stops those operations
    // that have a result.
    int answer = 0;
    // The same text the composite gives with nothing registered, so by default a Recorder counts
    // as having no message.
    std::string msg = "Not implemented";
    long long lastBytes = 0;

private:
    // Logs "name.call", for example "first.total", and returns the configured answer. The void
    // overrides drop that value.
    int note(const std::string& call) {
        mLog.push_back(mName + "." + call);
        return answer;
    }
    std::string mName;
    std::vector<std::string>& mLog;
};

// `call` must match the text the Recorder logs for the operation, as the test builds its expected
// entries from it. `run` reduces each call to an int, with 0 for those that return nothing.
struct Operation {
    const char* call;
    bool stopsAtNonZero;
    std::function<int(SyncProgCallback&)> run;
};

// The table is built on first use and shared afterwards. getMsg has no row: its rule depends on
// the message text and has a test of its own.
const std::vector<Operation>& operations() {
    // Static, so the lambdas can use it without a capture, and alive for as long as the table.
    static const FileSyncStatistics statistics;
    static const std::vector<Operation> table = {
        {"total", true, [](SyncProgCallback& c) { return c.updateTotal("", 1, 2, 0); }},
        {"changed", true, [](SyncProgCallback& c) { return c.updateChanged("", 1, 2, 0); }},
        {"transferred", true, [](SyncProgCallback& c) { return c.updateTransferred("", 1, 2, 3); }},
        {"system", true, [](SyncProgCallback& c) { return c.updateSystemFiles(1); }},
        {"erase", true, [](SyncProgCallback& c) { return c.eraseTransferred(5); }},
        {"deleted", true, [](SyncProgCallback& c) { return c.updateDeleted("", 0, 1); }},
        {"getStatus", true, [](SyncProgCallback& c) { return static_cast<int>(c.getSyncStatus()); }},
        {"getRC", true, [](SyncProgCallback& c) { return c.getRC(); }},
        {"getTotal", true, [](SyncProgCallback& c) { return c.getTotalFiles(); }},
        {"getSystem", true, [](SyncProgCallback& c) { return c.getSystemFiles(); }},
        {"setStatus", false,
         [](SyncProgCallback& c) {
             // setSyncStatus takes this argument by non-const reference, so a literal won't do.
             int rc = 0;
             c.setSyncStatus(RS_SYNC_FAILED, "t", "e", rc, 0, false);
             return 0;
         }},
        {"analyzed", false,
         [](SyncProgCallback& c) {
             c.updateAnalyzed(3);
             return 0;
         }},
        {"setUpdatedTotal", false,
         [](SyncProgCallback& c) {
             c.setUpdatedTotal();
             return 0;
         }},
        {"fileEnded", false,
         [](SyncProgCallback& c) {
             c.fileEnded("s", "n", "p", tDateTime(), RS_SYNC_OK, "", statistics, false);
             return 0;
         }},
        {"fileSyncEnded", false,
         [](SyncProgCallback& c) {
             c.fileSyncEnded({1, "o"}, "n", "p", tDateTime(), RS_SYNC_OK, "", statistics, false, 0);
             return 0;
         }},
        {"fileDeleted", false,
         [](SyncProgCallback& c) {
             // A variable for the same reason: the size is passed by non-const reference.
             long long size = 1;
             c.fileDeleted("s", "n", "p", size);
             return 0;
         }},
    };
    return table;
}

TEST(CompositeSyncProgCallbackTest, ForwardsEachOperationByItsRule) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.call);
        std::vector<std::string> log;
        // New for each operation, so an answer of 1 or a log entry from one row can't reach the
        // next.
        Recorder first("first", log), second("second", log);
        CompositeSyncProgCallback composite;
        // An empty composite must answer 0, the same value as when each callback lets the
        // operation pass.
        EXPECT_EQ(0, op.run(composite)) << "nothing registered";
        composite.registerCallBack(&first);
        composite.registerCallBack(&second);
        EXPECT_EQ(0, op.run(composite));
        // With both answers 0 the two are called once each, in the order they were registered.
        EXPECT_EQ((std::vector<std::string>{"first." + std::string(op.call), "second." + std::string(op.call)}), log);
        // Without this the second run would be checked together with the entries of the first.
        log.clear();
        first.answer = 1;
        // For "total" the composite now returns 1 and the log holds "first.total" alone, as the
        // second callback is not asked. A row such as "analyzed" has no result to stop at, so both
        // callbacks are logged again.
        const int answer = op.run(composite);
        if (op.stopsAtNonZero) {
            EXPECT_EQ(1, answer);
            EXPECT_EQ(std::vector<std::string>{"first." + std::string(op.call)}, log);
        } else {
            EXPECT_EQ(2u, log.size()) << "reaches every callback";
        }
    }
}

TEST(CompositeSyncProgCallbackTest, RegistrationKeepsOneEntryAndGetMsgSkipsTheDefaultText) {
    std::vector<std::string> log;
    Recorder first("first", log), second("second", log);
    CompositeSyncProgCallback composite;
    EXPECT_EQ("Not implemented", composite.getMsg());
    // None of these calls may change the list beyond one entry for `first`: null is ignored, a
    // repeated registration adds nothing, and removing a callback that isn't registered does no
    // harm. The single log entry below proves it.
    composite.registerCallBack(nullptr);
    composite.registerCallBack(&first);
    composite.registerCallBack(&first);
    composite.unRegisterCallBack(&second);
    composite.unRegisterCallBack(nullptr);
    composite.updateTransferred("", 0, 7, 0);
    EXPECT_EQ(std::vector<std::string>{"first.transferred"}, log);
    composite.registerCallBack(&second);
    // Two callbacks that both give the default text lead to that same text.
    EXPECT_EQ("Not implemented", composite.getMsg());
    second.msg = "busy";
    // `first` is asked earlier but still has the default text, so the search goes on to `second`.
    EXPECT_EQ("busy", composite.getMsg());
    composite.unRegisterCallBack(&first);
    // The getMsg calls were logged as well and would spoil the comparison.
    log.clear();
    composite.updateTransferred("", 0, 9, 0);
    EXPECT_EQ(std::vector<std::string>{"second.transferred"}, log);
    // The earlier call with 7 came before `second` was registered; 9 is the value forwarded after
    // `first` had left.
    EXPECT_EQ(9, second.lastBytes);
}

}  // namespace

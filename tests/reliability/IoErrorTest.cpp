// I/O errors under a synced folder (faultfs's FUSE mode under device A's
// root) or items its agent may not read (mode 000, the agent without root's
// power to read any file): a file that cannot be looked up or read, or a
// folder that cannot be listed, is never taken for deleted, neither by the
// change listener, nor by the full scan after a restart, nor by the
// self-verification scan; once readable again, what changed meanwhile
// arrives at the other device.
#include "tests/reliability/TwoDevices.h"

#include "tests/support/DataSetText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <ostream>

namespace {

using reliability::Device;
using reliability::sha256;
using reliability::Tree;
using reliability::treeOf;
using reliability::TwoDevicesTest;

struct Fault {
    const char* name;
    const char* line;     // faultfs's errno and kinds; null: mode 000 instead
    const char* target;   // under the folder
    const char* touched;  // what the user changes at A while it holds
};

// Named in test lists by its name, not its bytes.
void PrintTo(const Fault& param, std::ostream* out) { *out << param.name; }

// Whether the agent's event log, newest entries first, holds the end of a
// self-verification scan that ran to its end.
bool selfVerified(Device& device) {
    const DataSet logs = agenttest::apiGet(device.client, "/logs");
    const DataSet list = logs == DataSet::NullDataSet ? DataSet::NullDataSet : logs.getAttributeNoThrow("logs");
    if (list == DataSet::NullDataSet) return false;
    for (DataSet::Iterator it = list.begin(); !it.atEnd(); ++it)
        if (std::string((*it).getClass()) == "FinishSelfScanVerification" &&
            datasettest::text(*it, "details") == "completed successfully")
            return true;
    return false;
}

class IoErrors : public TwoDevicesTest, public ::testing::WithParamInterface<Fault> {
protected:
    void prepare() override {
        if (GetParam().line)
            mountFaultFs(a);
        else
            withoutReadingEverything(a);
    }
    void impose() {
        if (GetParam().line)
            listFaults(a, {{GetParam().line, GetParam().target}});
        else
            ASSERT_EQ(::chmod(a.path(GetParam().target).c_str(), 0), 0);
    }
    void lift() {
        if (GetParam().line) {
            listFaults(a, {});
            return;
        }
        const bool folder = std::filesystem::is_directory(a.path(GetParam().target));
        ASSERT_EQ(::chmod(a.path(GetParam().target).c_str(), folder ? 0755 : 0644), 0);
    }
};

TEST_P(IoErrors, NothingUnreadableIsTakenForDeleted) {
    const Fault& fault = GetParam();
    a.write("Sub/inner.txt", "inside the folder");
    a.write("Sub/second.txt", "also inside");
    a.write("plain.txt", "a plain file");
    ASSERT_TRUE(converged()) << diagnostics();
    const Tree before = treeOf(b.folder);

    // During events: the user changes the item while it fails.
    ASSERT_NO_FATAL_FAILURE(impose());
    a.write(fault.touched, "changed while failing");
    ASSERT_TRUE(barrier(a, b)) << diagnostics();
    EXPECT_EQ(deletions(), 0) << diagnostics();
    for (const auto& entry : before) EXPECT_TRUE(treeOf(b.folder).count(entry.first)) << entry.first;

    // A full scan at start with the fault still there.
    stop(a);
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_TRUE(barrier(a, b)) << diagnostics();
    EXPECT_EQ(deletions(), 0) << diagnostics();
    for (const auto& entry : before) EXPECT_TRUE(treeOf(b.folder).count(entry.first)) << entry.first;

    // A self-verification scan with the fault still there: an agent that
    // syncs while it scans verifies its folders once an interval, the first
    // time after the full scan at its start.
    for (const auto& setting : {std::make_pair("syncWhileFullScan", "true"),
                                std::make_pair("selfScanVerificationIntervalInHours", "1")})
        ASSERT_EQ(agenttest::apiPut(a.client, std::string("/config/cloudsync/") + setting.first,
                                    std::string("<val>") + setting.second + "</val>"),
                  200);
    stop(a);
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_TRUE(eventually([&] { return selfVerified(a); })) << diagnostics();
    ASSERT_TRUE(barrier(a, b)) << diagnostics();
    EXPECT_EQ(deletions(), 0) << diagnostics();
    for (const auto& entry : before) EXPECT_TRUE(treeOf(b.folder).count(entry.first)) << entry.first;

    // Readable again: the change arrives.
    ASSERT_NO_FATAL_FAILURE(lift());
    ASSERT_TRUE(converged({{fault.touched, sha256("changed while failing")}})) << diagnostics();
    EXPECT_EQ(deletions(), 0);
    EXPECT_EQ(lostVersions(), std::vector<std::string>{});
}

auto faultName = [](const auto& info) { return std::string(info.param.name); };

// A file that cannot be read (or listed) reaches the portal only after the
// barriers made after it: B's knowledge has passed its version, and it
// arrives through the portal's exception range for it.
INSTANTIATE_TEST_SUITE_P(Reliability, IoErrors,
                         ::testing::Values(Fault{"FileThatCannotBeLookedUp", "5s", "plain.txt", "new.txt"},
                                           Fault{"FolderThatCannotBeLookedUp", "5s", "Sub", "plain.txt"},
                                           Fault{"FileThatCannotBeRead", "5r", "plain.txt", "plain.txt"},
                                           Fault{"FolderThatCannotBeListed", "5d", "Sub", "Sub/new.txt"}),
                         faultName);

INSTANTIATE_TEST_SUITE_P(Unreadable, IoErrors,
                         ::testing::Values(Fault{"FileWithoutPermissions", nullptr, "plain.txt", "plain.txt"},
                                           Fault{"FolderWithoutPermissions", nullptr, "Sub", "Sub/new.txt"}),
                         faultName);

}  // namespace

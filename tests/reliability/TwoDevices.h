#pragma once
// Two zovra-agent processes, devices of one portal user, each syncing the
// same cloud folder to a root of its own through one test portal, which
// relays what one device commits to the other (testportal/syncrelay.py)
// and counts the deletions it accepts. Each device has its own folders,
// device name, cache and root under the test's TempDir.
#include "tests/support/AAPITestClient.h"
#include "tests/support/AgentPortal.h"
#include "tests/support/AgentProcess.h"
#include "tests/support/JsonValue.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPortal.h"
#include "tests/support/faultfs/FaultFsMount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace reliability {

// One line of the suite's table (ReliabilityTable.h).
struct Row {
    std::string name;
    int deletions = 0;     // deleted records the portal accepted for the folder
    int filesLost = 0;     // versions whose bytes are on neither disk
    int conflictCopies = 0;
    double seconds = 0;
};

// A file tree as relative path -> SHA-256 of the contents ("dir" for a
// folder), without the agent's own temporary files.
using Tree = std::map<std::string, std::string>;

std::string sha256(const std::string& bytes);
// Whether the whole suite runs (ZOVRA_RELIABILITY=full) rather than CI's
// short subset.
bool fullSuite();
Tree treeOf(const std::string& root);

class Device {
public:
    Device(std::string name, int uid) : name(std::move(name)), uid(uid), agent(home) {}

    std::string path(const std::string& relative) const { return folder + "/" + relative; }
    // Changes the user makes; the contents they replace or remove are
    // kept in `replaced`, as no longer owed to either disk.
    void write(const std::string& relative, const std::string& contents);
    // As rm -r does, deepest first; answers the paths it removed.
    std::vector<std::string> remove(const std::string& relative);
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;

    const std::string name;
    const int uid;
    TempDir home;
    agenttest::AgentProcess agent;
    AAPITestClient client;
    std::string root = home / "Sync";
    std::string folder = root + "/Docs";
    // The folder as the test reads it past any fault layer.
    std::string rawFolder = folder;
    std::string faults = home / "faults";
    std::set<std::string> replaced;
    // What the user did here, in order, timed, for a failure's message.
    std::vector<std::string> journal;
    void note(const std::string& what);
};

class TwoDevicesTest : public ::testing::Test {
protected:
    static constexpr int kFolder = 6101;

    void SetUp() override;
    void TearDown() override;
    // Runs before the agents first start (mounts under a root); may skip.
    virtual void prepare() {}

    // Puts the device's sync root on faultfs's FUSE mode over a backing
    // folder, before its agent starts; skips where mounting is refused.
    void mountFaultFs(Device& device);
    // The device's faults: "<errno><kinds>" on the path under its folder;
    // an empty list lifts them.
    void listFaults(Device& device, const std::vector<std::pair<std::string, std::string>>& faults);
    // Mounts a tmpfs of this size at the existing folder, or binds another
    // folder there, in the test binary's own mount namespace, until
    // TearDown; skip where mounting is refused.
    void mountTmpfs(const std::string& at, int mebibytes);
    void bindMount(const std::string& from, const std::string& at);
    // Mounts an ext4 image file (made at this size when missing) through a
    // loop device at the existing folder.
    void mountExt4(const std::string& image, const std::string& at, int mebibytes);
    // Gives a mounted tmpfs a new size.
    void resizeTmpfs(const std::string& at, int mebibytes);
    void unmount(const std::string& at);
    // Runs the device's agent without the two capabilities that let root
    // read any file, so that file modes bite as for an ordinary user (it
    // stays uid 0: as nobody it stops at start, unable to give its script
    // files their owner); before its agent starts, skips without setpriv.
    void withoutReadingEverything(Device& device);

    // Starts a device's agent (again), signs it in when it is new, and
    // waits until the portal relays its sync connection (unless syncing is
    // false: a device whose folder cannot be attached opens none); call
    // under ASSERT_NO_FATAL_FAILURE.
    void start(Device& device, bool syncing = true);
    // Ends an agent with SIGTERM, or at once with SIGKILL.
    void stop(Device& device);
    void kill(Device& device);

    // Writes a new file at from and waits until to has it: changes from
    // made before it have been handled by then. False after the time.
    bool barrier(Device& from, Device& to);

    // Polls until the condition holds (generous bound for the ASan agent).
    bool eventually(const std::function<bool()>& condition, int timeoutMs = 240000);
    // Waits until both devices hold the same tree, one that has every entry
    // of expected; false after the time.
    bool converged(const Tree& expected = {});

    // The folder's status code name ("OK", "LocalPathNotFound", ...).
    std::string folderStatus(Device& device);
    // The files the portal had the device upload after the log index since.
    std::vector<std::string> uploadsFrom(const Device& device, int since);

    int deletions();
    std::vector<JsonValue> deletionRecords();
    JsonValue catalogue();
    // Versions in the catalogue whose contents are on neither disk, though
    // no user replaced or removed them, named "path/name@device:version".
    std::vector<std::string> lostVersions();
    // The conflict copies of both trees.
    int conflictCopies();
    // Adds this case's line to the table (counted now, timed since SetUp).
    void record();
    // The portal's log and both agents' output, for a failure's message.
    std::string diagnostics();

    TempDir temp;
    std::unique_ptr<TestPortal> portal;
    std::unique_ptr<AgentPortal> link;
    Device a{"rel-a", 11};
    Device b{"rel-b", 12};
    std::chrono::steady_clock::time_point begun;
    bool recorded = false;
    // Whether the portal turns the folder's attribute sync on (the modes
    // and extended attributes of files travel); set before the agents start.
    bool attributeSync = false;
    int barriers = 0;
    // Unmounted before the devices' folders go, after their agents ended.
    std::map<std::string, std::unique_ptr<FaultFsMount>> mounts;
    std::vector<std::string> ownMounts;
};

}  // namespace reliability

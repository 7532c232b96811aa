/*
 * Feeds NetworkSharesHandler a mount table of its own and checks which mounts count as network
 * shares and when the device cache is renewed. The table is read through a Paths override, so the
 * machine's real mounts play no part. A clock that the test moves by hand makes the expiry of the
 * cache testable without waiting.
 */
#include "common/NetworkSharesHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/FSUtils.h"
#include "common/Paths.h"
#include "tests/support/TempDir.h"

namespace {

// Replaces the time source and makes the cache update callable from a test, which skips the expiry
// check.
class TestHandler : public NetworkSharesHandler {
public:
    time_t clock = 1000000;
    int refreshes = 0;
    void refresh() {
        ++refreshes;
        updateDeviceIdCache();
    }

protected:
    time_t now() const override { return clock; }
};

class NetworkSharesHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { Paths::setOverride(PathId::MountTable, dir / "mounts"); }
    void TearDown() override { Paths::clearOverrides(); }
    TempDir dir;
};

}  // namespace

TEST_F(NetworkSharesHandlerTest, RecognisesNetworkSharesInTheMountTable) {
    // The file system type decides: a source like "//host/other" on ext4 is not a share. The line
    // that stops after its type is passed over, and "\040" in a mount point is turned back into a
    // blank.
    dir.writeFile("mounts",
                  "server:/export /mnt/nfs nfs rw 0 0\n"
                  "//host/share /mnt/smb smbfs rw 0 0\n"
                  "//host/share2 /mnt/cifs cifs rw 0 0\n"
                  "-hosts /net autofs rw 0 0\n"
                  "//host/other /mnt/other ext4 rw 0 0\n"
                  "/dev/sda1 / ext4 rw 0 0\n"
                  "short /mnt/short nfs\n"
                  "//host/s3 /mnt/smb3 smb3 rw 0 0\n"
                  "user@host:/home /mnt/ssh fuse.sshfs rw 0 0\n"
                  "host2 /mnt/nfs4 nfs4 rw 0 0\n"
                  "server:/x /mnt/with\\040blank nfs rw 0 0\n");
    NetworkSharesHandler handler;
    std::vector<std::string> paths;
    handler.getNetworkSharesPaths(paths);
    EXPECT_EQ((std::vector<std::string>{"/mnt/nfs", "/mnt/smb", "/mnt/cifs", "/net", "/mnt/smb3",
                                        "/mnt/ssh", "/mnt/nfs4", "/mnt/with blank"}),
              paths);
}

TEST_F(NetworkSharesHandlerTest, MissingTableGivesNoShares) {
    NetworkSharesHandler handler;
    std::vector<std::string> paths;
    handler.getNetworkSharesPaths(paths);
    EXPECT_TRUE(paths.empty());
}

TEST_F(NetworkSharesHandlerTest, SwitchAndCacheExpiry) {
    // The scratch folder is named as the mount point because the cache needs a real device number
    // to hold.
    dir.writeFile("mounts", "server:/export " + dir.path() + " nfs rw 0 0\n");
    FSUtils::FileInfo info;
    ASSERT_TRUE(FSUtils::getFileInfo(dir.path().c_str(), info, false, false));
    TestHandler handler;
    handler.refresh();
    // The device is in the cache already, but with the switch off the answer is false.
    EXPECT_FALSE(handler.isNetworkMount(static_cast<long>(info.dev)));
    handler.setExcludeNetworkShares(true);
    EXPECT_TRUE(handler.isNetworkMount(static_cast<long>(info.dev)));
    EXPECT_FALSE(handler.isNetworkMount(static_cast<long>(info.dev) + 1));

    // The table changes; the cache only notices once it has expired.
    dir.writeFile("mounts", "");
    handler.clock += 299;
    handler.prepareDeviceIdCache();
    EXPECT_TRUE(handler.isNetworkMount(static_cast<long>(info.dev)));
    // 299 seconds after the refresh the old entry still holds; one more makes 300, and the table
    // is read again.
    handler.clock += 1;
    handler.prepareDeviceIdCache();
    EXPECT_FALSE(handler.isNetworkMount(static_cast<long>(info.dev)));

    dir.writeFile("mounts", "server:/export " + dir.path() + " nfs rw 0 0\n");
    handler.setExcludeNetworkShares(false);
    handler.clock += 1000;
    // With the switch off, prepareDeviceIdCache does not read the table, however old the cache is.
    // Turning the switch on does not read it either, so the answer stays false.
    handler.prepareDeviceIdCache();
    handler.setExcludeNetworkShares(true);
    EXPECT_FALSE(handler.isNetworkMount(static_cast<long>(info.dev)));
}

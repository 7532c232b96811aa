#include "common/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

class PathsTest : public ::testing::Test {
protected:
    void TearDown() override {
        Paths::clearOverrides();
        unsetenv("ZOVRA_DBDIR");
    }
};

TEST_F(PathsTest, OverrideBeatsEnvironmentBeatsDefault) {
    unsetenv("ZOVRA_DBDIR");
    EXPECT_EQ("/etc/zovra/", Paths::get(PathId::DbDir));
    setenv("ZOVRA_DBDIR", "/tmp/from-env", 1);
    EXPECT_EQ("/tmp/from-env", Paths::get(PathId::DbDir));
    Paths::setOverride(PathId::DbDir, "/tmp/override");
    EXPECT_EQ("/tmp/override", Paths::get(PathId::DbDir));
    Paths::clearOverrides();
    EXPECT_EQ("/tmp/from-env", Paths::get(PathId::DbDir));
}

TEST_F(PathsTest, EmptyEnvironmentValueFallsBackToDefault) {
    setenv("ZOVRA_DBDIR", "", 1);
    EXPECT_EQ("/etc/zovra/", Paths::get(PathId::DbDir));
}

// Every entry is an absolute path, except the ports, which are the network
// locations in the table, rsync's per-file log, which lies in the agent's
// working folder, the users' data folder, which lies below each home, and
// the cloud backup's start delay, a number of seconds.
TEST_F(PathsTest, EveryEntryHasAnAbsoluteDefaultAndAnEnvironmentName) {
    for (int i = 0; i < static_cast<int>(PathId::Count); ++i) {
        auto id = static_cast<PathId>(i);
        if (id == PathId::TelnetPort)
            EXPECT_EQ("8000", std::string(Paths::defaultValue(id)));
        else if (id == PathId::KolpDefaultPort)
            EXPECT_EQ("995", std::string(Paths::defaultValue(id)));
        else if (id == PathId::DnsPort)
            EXPECT_EQ("53", std::string(Paths::defaultValue(id)));
        else if (id == PathId::RsyncLogFile)
            EXPECT_EQ("./rsync_log_file.txt", std::string(Paths::defaultValue(id)));
        else if (id == PathId::PortalWebPort)
            EXPECT_EQ("", std::string(Paths::defaultValue(id)));
        else if (id == PathId::BackupStartDelay)
            EXPECT_EQ("300", std::string(Paths::defaultValue(id)));
        else if (id == PathId::SeedingPartLimit)
            EXPECT_EQ("1073741824", std::string(Paths::defaultValue(id)));
        else if (id == PathId::UserAppDataDir)
            EXPECT_EQ(".local/share/Zovra Networks Ltd/zovra-agent", std::string(Paths::defaultValue(id)));
        else if (id == PathId::SyncCacheRoot)
            EXPECT_EQ("", std::string(Paths::defaultValue(id)));  // the volume's own folder
        else if (id == PathId::SyncRoot)
            EXPECT_EQ("", std::string(Paths::defaultValue(id)));  // the session user's home
        else
            EXPECT_EQ('/', Paths::defaultValue(id)[0]) << i;
        EXPECT_EQ(0, std::string(Paths::envName(id)).rfind("ZOVRA_", 0)) << i;
    }
}

// The tray's own settings on a real INI file in the test's config folder.
#include "UNIX_GUI/tray/SettingsCache.h"
#include "tests/UNIX_GUI/TrayTestApp.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>

#include <memory>

namespace {

// Destroying a SettingsCache brings its values to disk, so the tests reset the cache before they
// look at the file and build a new one to play the next run.
class SettingsCacheTest : public ::testing::Test {
protected:
    // Follows Qt's layout under XDG_CONFIG_HOME: a folder for the organization, then a file for
    // the application.
    QString storeFile() const {
        return QString::fromStdString(folders.dir() / "XDG_CONFIG_HOME/Zovra Networks Ltd/zovra-agent.conf");
    }
    // What another run of the program would read.
    QVariant stored(const QString& key) const {
        QSettings store(storeFile(), QSettings::IniFormat);
        return store.value(key);
    }

    TrayTestFolders folders;
};

TEST_F(SettingsCacheTest, TheFirstDefaultStaysUntilTheKeyIsWritten) {
    auto cache = std::make_unique<SettingsCache>();
    EXPECT_EQ(cache->value("doAfterLogin", false), QVariant(false));
    // The default given first is cached under the key, so asking again with true still answers
    // false.
    EXPECT_EQ(cache->value("doAfterLogin", true), QVariant(false));
    EXPECT_EQ(cache->value("productName", ""), QVariant(""));
    EXPECT_EQ(cache->value("productName", "Agent"), QVariant(""));
    // Equal to the cached default: nothing reaches the store.
    cache->setValue("doAfterLogin", false);
    cache.reset();
    // The cache is gone and has nothing left to write, so a missing file proves that the equal
    // value was dropped.
    EXPECT_FALSE(QFile::exists(storeFile()));

    cache = std::make_unique<SettingsCache>();
    EXPECT_EQ(cache->value("doAfterLogin", false), QVariant(false));
    cache->setValue("doAfterLogin", true);
    EXPECT_EQ(cache->value("doAfterLogin", false).toBool(), true);
    cache.reset();
    EXPECT_EQ(stored("doAfterLogin").toBool(), true);
}

TEST_F(SettingsCacheTest, AnEqualValueIsNotWrittenAgain) {
    {
        SettingsCache cache;
        cache.setValue("drivelink", "Cumulo");
    }
    auto cache = std::make_unique<SettingsCache>();
    // This read also puts "Cumulo" into the cache, which is what the later setValue() is compared
    // with.
    EXPECT_EQ(cache->value("drivelink", "").toString(), "Cumulo");
    // Another writer changes the store behind the cache's back.
    {
        QSettings other(storeFile(), QSettings::IniFormat);
        other.setValue("drivelink", "Files on  box");
    }
    cache->setValue("drivelink", "Cumulo");
    cache.reset();
    // The cache compared with its own copy and not with the file, so it wrote nothing and the
    // other writer's value survived.
    EXPECT_EQ(stored("drivelink").toString(), "Files on  box");

    cache = std::make_unique<SettingsCache>();
    EXPECT_EQ(cache->value("drivelink", "").toString(), "Files on  box");
    // The new cache has read the other value, so the same call now counts as a change and is
    // written.
    cache->setValue("drivelink", "Cumulo");
    cache.reset();
    EXPECT_EQ(stored("drivelink").toString(), "Cumulo");
}

TEST_F(SettingsCacheTest, RemoveBringsTheDefaultBack) {
    SettingsCache cache;
    cache.setValue("cloudSyncEnabled", false);
    EXPECT_EQ(cache.value("cloudSyncEnabled", true).toBool(), false);
    cache.remove("cloudSyncEnabled");
    // The default true differs from the removed false, so the answer shows that the cached copy
    // went too, not only the stored one.
    EXPECT_EQ(cache.value("cloudSyncEnabled", true).toBool(), true);
    EXPECT_FALSE(stored("cloudSyncEnabled").isValid());
}

}  // namespace

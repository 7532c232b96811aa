// The Cumulo and NAS locations, and the mount and share decisions against
// recording controllers.
#include "UNIX_GUI/mainthreadtasks/CifsConnection.h"
#include "UNIX_GUI/mainthreadtasks/MountDrives.h"
#include "UNIX_GUI/tray/CloudLocation.h"
#include "UNIX_GUI/tray/NasLocation.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "tests/UNIX_GUI/RecordingMount.h"
#include "tests/UNIX_GUI/TrayModelFixture.h"
#include "tests/UNIX_GUI/UrlRecorder.h"
#include "tests/support/FakeClock.h"

#include <QDir>

#include <string>
#include <vector>

namespace {

using LocationsTest = TrayModelFixture;

// The model's cloudSyncOpenFolderPath wins once it is set; until then getPath() falls back to the
// reported CloudSyncPath. open() goes to the same path, turned into a file URL.
TEST_F(LocationsTest, CloudPathPrefersTheStartUpValue) {
    CloudLocation cloud(model.get());
    poll(withValues(kConnectedPortalReport, {{"CloudSyncPath", "/srv/Cumulo"}}));
    EXPECT_EQ(cloud.getPath(), "/srv/Cumulo");
    model->cloudSyncOpenFolderPath = "/home/u/Cumulo";
    EXPECT_EQ(cloud.getPath(), "/home/u/Cumulo");
    // The recorder has to exist before open() is called in order to catch the URL.
    UrlRecorder urls;
    cloud.open();
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl::fromLocalFile("/home/u/Cumulo")});
}

// The polls build on each other, and so does the location's memory of a path it once accepted, so
// the steps cannot be reordered. "Other" is deliberately not created on disk.
TEST_F(LocationsTest, CloudAvailability) {
    const QString folder = QString::fromStdString(folders.dir() / "Cumulo");
    const QString other = QString::fromStdString(folders.dir() / "Other");
    ASSERT_TRUE(QDir().mkpath(folder));
    CloudLocation cloud(model.get());

    poll(withValues(kConnectedPortalReport, {{"CloudSyncPath", ""}}));
    EXPECT_FALSE(cloud.isAvailable()) << "sync without a folder on this computer is not in use";

    poll({{"CloudSyncPath", folder}, {"CloudSyncMode", ""}});
    EXPECT_FALSE(cloud.isAvailable()) << "no sync mode";
    // The first poll with folder, path and mode all present; from here on the location remembers
    // this path.
    poll({{"CloudSyncMode", "enabled"}});
    EXPECT_TRUE(cloud.isAvailable());
    // The folder is gone from disk, but existence is not demanded again for the remembered path.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_TRUE(cloud.isAvailable()) << "a remembered path stays";
    poll({{"CloudSyncPath", other}});
    EXPECT_FALSE(cloud.isAvailable()) << "a new path must exist";
    // The folder is still missing, so availability can come only from the memory. The failed check
    // of "Other" in between must not have overwritten it.
    poll({{"CloudSyncPath", folder}});
    EXPECT_TRUE(cloud.isAvailable()) << "the remembered path was kept";
    poll({{"serverType", "nas"}});
    EXPECT_FALSE(cloud.isAvailable());
}

// Each row changes one key of a complete report that would make the NAS available. The first row
// repeats the good value as a control.
TEST_F(LocationsTest, NasAvailabilityIsCaseSensitive) {
    NasLocation nas(model.get());
    const ReportValues available = {{"serverType", "nas"}, {"connected", "Connected"}, {"enabled", "true"}};
    const struct {
        const char* key;
        const char* value;
        bool expected;
    } cases[] = {
        {"enabled", "true", true},          {"enabled", "True", false},    {"enabled", "", false},
        {"connected", "connected", false}, {"serverType", "NAS", false}, {"serverType", "portal", false},
    };
    for (const auto& c : cases) {
        // The whole report is polled for each row, so the value spoiled by the previous row is
        // restored; polling the single key would let the failures pile up.
        poll(withValues(available, {{c.key, c.value}}));
        EXPECT_EQ(nas.isAvailable(), c.expected) << c.key << "=" << c.value;
    }
    // The last row left the server type at "portal", so path and open() are seen to work without
    // the NAS being available.
    poll({{"serverAddr", "nas.local"}});
    EXPECT_EQ(nas.getPath(), "smb://nas.local");
    UrlRecorder urls;
    nas.open();
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl("smb://nas.local")});
}

// Replaces the factory's mount maker with one that notes the owner it is given and returns a
// recording mount. The test body creates MountDrives after SetUp(), so it gets the recording one.
class MountDrivesTest : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        PlatformFactory::setMountDriveMaker([this](MountOwner* owner) {
            owners.push_back(owner);
            // The mount writes into the fixture's call list through a pointer; the list is a
            // fixture member and so outlives the drives made in a test body.
            return std::make_unique<RecordingMount>(&calls);
        });
    }
    void TearDown() override {
        // The maker captures this fixture, so it must be taken out before the fixture is
        // destroyed, or the factory would keep a dangling pointer.
        PlatformFactory::setMountDriveMaker(nullptr);
        TrayModelFixture::TearDown();
    }
    MountCalls calls;
    std::vector<MountOwner*> owners;
    SettingsCache cache;
};

TEST_F(MountDrivesTest, MountDecisions) {
    MountDrives drives(model.get(), &cache);
    // Exactly one mount is made, in the constructor, and MountDrives passes itself as the owner.
    ASSERT_EQ(owners, std::vector<MountOwner*>{&drives});
    const ReportValues wanted = withValues(kConnectedPortalReport,
                                           {{"CloudMountEnabled", "true"}, {"CloudFileSharing", "OK"},
                                            {"loginDevName", "box"}, {"CloudMountUsername", "u"},
                                            {"CloudMountPassword", "p w"}});
    poll(withValues(wanted, {{"CloudMountEnabled", "false"}}));
    EXPECT_TRUE(drives.run());
    EXPECT_TRUE(drives.run());
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"disable", "disable"})) << "every pass, mounted or not";

    calls.calls.clear();
    poll(wanted);
    drives.run();
    // The first pass asked for the mount. Now it reports itself mounted, so the second pass must
    // not ask again and the list keeps one entry: device box, user u, password "p w".
    calls.mounted = true;
    drives.run();
    EXPECT_EQ(calls.calls, std::vector<std::string>{"enable box u p w"});

    calls.calls.clear();
    poll(withValues(wanted, {{"CloudFileSharing", "Failed"}}));
    drives.run();
    pollFails();
    ASSERT_EQ(model->currentState, serviceControler::wyxStatServiceNotReady);
    // The share is set back to "OK" by hand, so the earlier "Failed" cannot be the cause of the
    // second disable; the service not being ready is.
    model->params["CloudFileSharing"] = "OK";
    drives.run();
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"disable", "disable"}));

    int announced = 0;
    QObject::connect(&drives, &MountDrives::mountedSignal, [&] { ++announced; });
    // Plays the mount's part: it reports to its owner, which must pass the news on as one signal.
    owners[0]->mounted();
    EXPECT_EQ(announced, 1);
}

// Script and record in one: the tests set need and result, and the controller appends each call as
// text. It lives in the fixture because the code under test owns the controller itself.
struct CifsCalls {
    std::vector<std::string> calls;
    bool need = true;
    int result = 0;
};

// Turns each call into one line of text, arguments in order, so that a test can compare whole
// sequences. The pointer is borrowed from the fixture.
class RecordingCifs : public CifsController {
public:
    explicit RecordingCifs(CifsCalls* calls) : m_calls(calls) {}
    void deleteConn(const QString& device) override { m_calls->calls.push_back(("delete " + device).toStdString()); }
    int addConnection(const QString& device, const QString& share, const QString& user,
                      const QString& password) override {
        m_calls->calls.push_back(("add " + device + " " + share + " " + user + " " + password).toStdString());
        return m_calls->result;
    }
    bool needCifsConn() override { return m_calls->need; }

private:
    CifsCalls* m_calls;
};

class CifsConnectionTest : public TrayModelFixture {
protected:
    void SetUp() override {
        TrayModelFixture::SetUp();
        PlatformFactory::setCifsControllerMaker([this] { return std::make_unique<RecordingCifs>(&calls); });
        // Each test starts from a NAS connection with device, share and login complete, so only
        // the value it changes decides the outcome.
        poll({{"serverType", "nas"}, {"connected", "Connected"}, {"loginDevName", "box"}, {"backupShare", "bk"},
              {"NasUsername", "u"}, {"NasPassword", "pw"}});
    }
    void TearDown() override {
        PlatformFactory::setCifsControllerMaker(nullptr);
        TrayModelFixture::TearDown();
    }
    CifsCalls calls;
    // Lets the tests step over the retry delay without sleeping.
    FakeClock clock;
};

// The first try fails at 0 s, 59 s is still too early, and 60 s brings the second try, which fails
// too. The reported user "u" reaches the controller as "u$".
TEST_F(CifsConnectionTest, AFailedConnectionIsRetriedAfterSixtySeconds) {
    CifsConnection connection(model.get());
    calls.result = -1;
    EXPECT_TRUE(connection.run());
    clock.advance(59);
    connection.run();
    EXPECT_EQ(calls.calls.size(), 1u) << "not at 59 s";
    clock.advance(1);
    connection.run();
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"add box bk u$ pw", "add box bk u$ pw"}));

    calls.calls.clear();
    calls.result = 0;
    // Another 60 s after the second failure the retry is due again, and this time it succeeds. The
    // pass right after it must add nothing.
    clock.advance(60);
    connection.run();
    connection.run();
    EXPECT_EQ(calls.calls, std::vector<std::string>{"add box bk u$ pw"}) << "connected: nothing more";

    calls.calls.clear();
    // Losing the connection deletes the device's connection on the first pass; the second pass
    // finds nothing left to delete.
    poll({{"connected", "Disconnected"}});
    connection.run();
    connection.run();
    EXPECT_EQ(calls.calls, std::vector<std::string>{"delete box"}) << "deleted once";
}

TEST_F(CifsConnectionTest, NotWantedWithoutTheControllersNeed) {
    // Set before the connection is built, so it holds whether the controller is asked in the
    // constructor or in run(). All other conditions are met by SetUp().
    calls.need = false;
    CifsConnection connection(model.get());
    connection.run();
    EXPECT_TRUE(calls.calls.empty());
}

}  // namespace

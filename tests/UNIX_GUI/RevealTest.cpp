// Revealing a file: the desktop's FileManager1 service on a session bus of
// the test's own, else the folder through the URL handler.
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/UNIX_GUI/UrlRecorder.h"
#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <cstdlib>
#include <memory>

namespace {

// The class info fixes the D-Bus interface name under which the slots are exported. Without it Qt
// would derive a name from the class, and a call addressed to org.freedesktop.FileManager1 would
// not match.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;
    QStringList startupIds;

public slots:
    // One call adds one entry to each list, so a call with three URIs still counts as a single
    // element of shown.
    void ShowItems(const QStringList& uris, const QString& startupId) {
        shown << uris;
        startupIds << startupId;
    }
};

// Each test runs in a process of its own; the bus it starts is the only
// session bus that process ever sees.
class RevealTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        const std::string address = bus->readLine(30);
        ASSERT_FALSE(address.empty());
        // The variable has to be set before the first sessionBus() call, because Qt opens that
        // connection once and then keeps it.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    }
    void TearDown() override { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
    void serveFileManager() {
        // A connection of its own makes the fake a separate peer on the bus. The object is
        // registered before the name, so a caller that sees the name also finds the object.
        QDBusConnection own = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-file-manager");
        ASSERT_TRUE(own.registerObject("/org/freedesktop/FileManager1", &fileManager,
                                       QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(own.registerService("org.freedesktop.FileManager1"));
    }

    TrayTestFolders folders;
    std::unique_ptr<ChildProcess> bus;
    FakeFileManager fileManager;
    UrlRecorder urls;
};

TEST_F(RevealTest, TheFileManagerGetsTheExactUri) {
    serveFileManager();
    // Each path holds something a URI must percent-encode: a quote, a backslash, a space, a
    // newline or a non-ASCII letter.
    const QString paths[] = {"/tmp/quote\"d", "/tmp/back\\slash", "/tmp/with spaces/file", "/tmp/new\nline",
                             QString::fromUtf8("/tmp/n\xc3\xa4me")};
    for (const QString& path : paths) {
        PlatformFactory::GetDesktopController()->showInGraphicalShell(path);
        ASSERT_TRUE(waitUntil([&] { return !fileManager.shown.isEmpty(); })) << path.toStdString();
        // Taking the entry empties the list again, so the next round's wait cannot be met by this
        // path's call.
        const QStringList uris = fileManager.shown.takeFirst();
        ASSERT_EQ(uris.size(), 1);
        EXPECT_EQ(QUrl(uris[0]).toLocalFile(), path);
        EXPECT_TRUE(uris[0].startsWith("file:///"));
        EXPECT_FALSE(uris[0].contains('"') || uris[0].contains('\\') || uris[0].contains('\n') ||
                     uris[0].contains(' '))
            << uris[0].toStdString();
    }
    EXPECT_EQ(fileManager.startupIds, (QStringList{"", "", "", "", ""}));
    EXPECT_TRUE(urls.opened.isEmpty());
}

TEST_F(RevealTest, WithoutTheServiceTheFolderOpens) {
    PlatformFactory::GetDesktopController()->showInGraphicalShell("/srv/sync/a b.txt");
    ASSERT_TRUE(waitUntil([&] { return !urls.opened.isEmpty(); }));
    // No service is registered on this bus, so the parent of "/srv/sync/a b.txt" is opened, not
    // the file.
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl::fromLocalFile("/srv/sync")});
}

TEST(RevealWithoutBus, TheFolderOpensAtOnce) {
    TrayTestFolders folders;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folders.dir() / "no-bus").c_str(), 1);
    UrlRecorder urls;
    PlatformFactory::GetDesktopController()->showInGraphicalShell("/srv/sync/file");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // There is no wait here: with no bus to ask, the folder must be opened before
    // showInGraphicalShell returns.
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl::fromLocalFile("/srv/sync")});
}

}  // namespace

#include "RevealTest.moc"

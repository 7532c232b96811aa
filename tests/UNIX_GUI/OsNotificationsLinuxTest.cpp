// The Linux notifier: Notify on a session bus of the test's own with a fake
// notification server, balloons on the main tray icon without one, and the
// close reports on the test's clock.
#include "UNIX_GUI/platforms/linux/OsNotificationsLinux.h"
#include "UNIX_GUI/tray/SettingsCache.h"
#include "UNIX_GUI/windows/WYXTrayIcon.h"
#include "tests/UNIX_GUI/TrayTestApp.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeClock.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <cstdlib>
#include <memory>

namespace {

// The tests drive OsNotificationsLinux along two routes. With a session bus, show() arrives at
// this object as a Notify call, which records the arguments and hands out an id, and an
// ActionInvoked signal with that id comes back as popupClicked. Without a reachable bus, the
// message goes to the tray icon, whose messageClicked is the click. The bus fixture has to name
// the bus and claim the service before a notifier shows anything.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString app, summary, body;
        QStringList actions;
        int timeout;
    };
    QList<Call> calls;

public slots:
    // Qt matches a D-Bus call to a slot by its parameter types, so changing one, even of an
    // unnamed parameter, would leave the call without a receiver.
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int timeout) {
        calls << Call{app, summary, body, actions, timeout};
        // The call is appended first, so the ids run from 101: the first message gets 101, the
        // second 102.
        return static_cast<uint>(100 + calls.size());
    }
    QStringList GetCapabilities() { return {"actions", "body"}; }
};

const OsNotifications::Status kInfo = OsNotifications::StatusInformation;
const OsNotifications::RunningMode kAlways = OsNotifications::RunningModeAlways;
const OsNotifications::popupType kMessage = OsNotifications::popupTypeMessage;

// The click targets a notifier reports.
void clicksOf(OsNotifications& notifier, QStringList& into) {
    QObject::connect(&notifier, &OsNotifications::popupClicked, [&into](QString url) { into << url; });
}

// Each test runs in a process of its own, so the session bus it names is
// the only one the process sees.
class OsNotificationsBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With --nofork the child is the daemon itself, so the handle stays tied to it, and
        // --print-address=1 writes the address to the standard output that readLine reads.
        bus = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        const std::string address = bus->readLine(30);
        ASSERT_FALSE(address.empty());
        // Has to come before connectToBus, which takes the session bus address from the
        // environment.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        server = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notification-server"));
        // The object is exported before the name is claimed, so a caller that finds the service
        // also finds its object.
        ASSERT_TRUE(server->registerObject("/org/freedesktop/Notifications", &notifications,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server->registerService("org.freedesktop.Notifications"));
    }
    void TearDown() override { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
    // The signal has no addressee and reaches all who listen on the bus; telling by the id whose
    // message it was is left to the notifiers.
    void invoke(uint id) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", "ActionInvoked");
        signal << id << QString("default");
        ASSERT_TRUE(server->send(signal));
    }

    TrayTestFolders folders;
    std::unique_ptr<ChildProcess> bus;
    FakeNotificationServer notifications;
    std::unique_ptr<QDBusConnection> server;
};

TEST_F(OsNotificationsBusTest, NotifyCarriesTheMessageAndTheActionIsTheClick) {
    OsNotificationsLinux notifier(nullptr);
    // Shows nothing itself, so the id of the first notifier's message must not count as its click.
    OsNotificationsLinux other(nullptr);
    QStringList clicks, otherClicks;
    clicksOf(notifier, clicks);
    clicksOf(other, otherClicks);
    notifier.setPopupClickURL("/c/docs/a.txt");
    notifier.show("a.txt added", "\"a.txt\" was added to your Cumulo", kInfo, kAlways, true, kMessage, 0, "a.txt");
    ASSERT_TRUE(waitUntil([&] { return notifications.calls.size() == 1; }));
    const auto& call = notifications.calls[0];
    EXPECT_EQ(call.summary, "a.txt added");
    EXPECT_EQ(call.body, "\"a.txt\" was added to your Cumulo");
    EXPECT_EQ(call.timeout, 10000);
    // The action list alternates keys and labels; the first key is the one that invoke() sends
    // back.
    EXPECT_EQ(call.actions.value(0), "default");
    EXPECT_EQ(call.app, QCoreApplication::applicationName());

    other.setPopupClickURL("/elsewhere");
    // No message got the id 999. Signals of one sender arrive in order, so once the click for 101
    // is counted, 999 has already been passed over.
    invoke(999);
    invoke(101);
    ASSERT_TRUE(waitUntil([&] { return clicks.count() == 1; }));
    EXPECT_EQ(clicks, QStringList{"/c/docs/a.txt"});
    invoke(101);
    notifier.onPopupClosed();
    EXPECT_EQ(clicks.count(), 1) << "the target is used once";
    EXPECT_EQ(otherClicks.count(), 0) << "another notifier's message";
}

class OsNotificationsBalloonTest : public ::testing::Test {
protected:
    // An address with no socket behind it makes the connection fail. Leaving the variable unset
    // would let the library look for a bus elsewhere.
    void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); }
    void TearDown() override { unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
    TrayTestFolders folders;
};

TEST_F(OsNotificationsBalloonTest, OnASharedIconOnlyTheLastNotifierTakesTheClick) {
    SettingsCache cache;
    WYXTrayIcon icon(nullptr, &cache, nullptr);
    OsNotificationsLinux first(nullptr);
    OsNotificationsLinux second(nullptr);
    QStringList firstClicks, secondClicks;
    clicksOf(first, firstClicks);
    clicksOf(second, secondClicks);
    first.setPopupClickURL("/one");
    second.setPopupClickURL("/two");
    first.show("t1", "x", kInfo, kAlways, true, kMessage, 0, QString());
    second.show("t2", "x", kInfo, kAlways, true, kMessage, 0, QString());
    // The signal carries no id, so the icon cannot tell whose balloon was clicked; the latest
    // show() decides.
    emit icon.messageClicked();
    EXPECT_TRUE(firstClicks.isEmpty());
    EXPECT_EQ(secondClicks, QStringList{"/two"});

    // The first notifier's target was not used up by the click that went to the second, so it
    // still reports "/one" without being set again.
    first.show("t3", "x", kInfo, kAlways, true, kMessage, 0, QString());
    emit icon.messageClicked();
    EXPECT_EQ(firstClicks, QStringList{"/one"});
    EXPECT_EQ(secondClicks, QStringList{"/two"});
}

TEST_F(OsNotificationsBalloonTest, EachShowIsReportedClosedAfterItsDisplayTime) {
    FakeClock clock;
    OsNotificationsLinux notifier(nullptr);
    int closed = 0;
    QObject::connect(&notifier, &OsNotifications::popupClosed, [&] { ++closed; });
    notifier.show("t1", "x", kInfo, kAlways, true, kMessage, 0, QString());
    clock.advanceMs(1000);
    notifier.show("t2", "x", kInfo, kAlways, true, kMessage, 0, QString());
    // The clock stands at 2999 ms, one short of the first balloon's 3000. The second, shown at
    // 1000, is due at 4000, so the two closes come one by one.
    clock.advanceMs(1999);
    // Long enough for the clock to be looked at several times.
    waitUntil([] { return false; }, 400);
    EXPECT_EQ(closed, 0);
    clock.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return closed == 1; }));
    clock.advanceMs(1000);
    ASSERT_TRUE(waitUntil([&] { return closed == 2; }));
}

}  // namespace

#include "OsNotificationsLinuxTest.moc"

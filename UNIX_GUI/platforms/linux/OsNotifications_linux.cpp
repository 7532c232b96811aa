/*
 * Picks a route anew at each show(), the notification server or a tray balloon, and leads clicks
 * from both to onPopupClicked(). On the bus, the Notify reply gives an id that a later
 * ActionInvoked is matched against. For balloons, the process-wide lastBalloon() settles which
 * notifier owns the click. The close report is queued for both routes, whatever happens on screen.
 */
#include "UNIX_GUI/platforms/linux/OsNotificationsLinux.h"

#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "UNIX_GUI/windows/WYXTrayIcon.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QIcon>
#include <QVariantMap>

namespace {

const char kService[] = "org.freedesktop.Notifications";
const char kPath[] = "/org/freedesktop/Notifications";
const char kInterface[] = "org.freedesktop.Notifications";
// The display time asked for, 10 seconds; it is separate from the 3 seconds after which a close is
// reported.
const int kDisplayMs = 10000;

// The notifier whose balloon is on screen; a click on a shared icon is
// its alone.
QPointer<OsNotificationsLinux>& lastBalloon() {
    static QPointer<OsNotificationsLinux> notifier;
    return notifier;
}

}  // namespace

OsNotificationsLinux::OsNotificationsLinux(WYXTrayIcon* trayIcon)
    : m_trayIcon(trayIcon), m_closeReports([this] { openedTimeExpired(); }) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // Subscribing does not need a running server, so doing it once here also serves a server that
    // starts later.
    if (bus.isConnected())
        bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
}

OsNotificationsLinux::~OsNotificationsLinux() {
    // QPointer clears itself only in the QObject destructor; this does it before the members go.
    if (lastBalloon() == this) lastBalloon() = nullptr;
}

bool OsNotificationsLinux::notificationServerPresent() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    // A server that is not running but that the bus can start counts as present, since the Notify
    // call starts it.
    return bus.interface()->isServiceRegistered(kService).value() ||
           bus.interface()->activatableServiceNames().value().contains(kService);
}

void OsNotificationsLinux::show(const QString& title, const QString& text, Status, RunningMode, bool, popupType, int,
                                QString) {
    if (notificationServerPresent())
        notifyOnBus(title, text);
    else
        showBalloon(title, text);
    m_closeReports.add(m_openedTimeSeconds * 1000);
}

void OsNotificationsLinux::notifyOnBus(const QString& title, const QString& text) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    const QString appName = QCoreApplication::applicationName();
    // The arguments follow Notify's fixed order and types. 0u replaces no earlier message and must
    // be unsigned; the action list is pairs of key and label.
    call << appName << 0u << QString() << title << text << QStringList{"default", appName} << QVariantMap()
         << kDisplayMs;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, title](QDBusPendingCallWatcher* done) {
        // The id exists only from this reply on, so a click can be matched only after it.
        const QDBusPendingReply<uint> reply = *done;
        if (reply.isError())
            TRAY_LOG(LogPriorityWarning, "Notify \"" + title + "\" failed: " + reply.error().message());
        else
            m_busIds.insert(reply.value());
        done->deleteLater();
    });
}

QSystemTrayIcon* OsNotificationsLinux::balloonIcon() {
    // The pointer turns null when the tray icon is destroyed, and the next choice then takes over.
    if (m_trayIcon) return m_trayIcon;
    if (WYXTrayIcon* main = PlatformFactory::getMainTrayIcon()) return main;
    if (!m_ownTrayIcon) {
        m_ownTrayIcon = std::make_unique<QSystemTrayIcon>(
            QIcon(PlatformFactory::GetFsUtils()->getResPath() + "/images/idle.png"));
    }
    // A balloon needs a visible icon.
    m_ownTrayIcon->setVisible(true);
    return m_ownTrayIcon.get();
}

void OsNotificationsLinux::showBalloon(const QString& title, const QString& text) {
    QSystemTrayIcon* icon = balloonIcon();
    // Connects only when the icon changes. A further connect for each message would call the slot
    // twice per click after two messages.
    if (m_connectedIcon != icon) {
        if (m_connectedIcon) disconnect(m_connectedIcon, &QSystemTrayIcon::messageClicked, this, nullptr);
        connect(icon, &QSystemTrayIcon::messageClicked, this, &OsNotificationsLinux::onBalloonClicked);
        m_connectedIcon = icon;
    }
    // Takes the click away from whichever notifier showed a balloon before.
    lastBalloon() = this;
    icon->showMessage(title, text, QSystemTrayIcon::Information, kDisplayMs);
}

void OsNotificationsLinux::onBalloonClicked() {
    if (lastBalloon() == this) onPopupClicked();
}

void OsNotificationsLinux::onActionInvoked(uint id, const QString&) {
    // The signal reports clicks on other programs' messages too, so unknown ids are ignored. The
    // key is not looked at, as "default" is the only action offered.
    if (m_busIds.contains(id)) onPopupClicked();
}

void OsNotificationsLinux::onPopupClicked() {
    if (m_popupClickURL.isEmpty()) return;
    // Copied and cleared before the signal, so a second click does nothing and a URL set by a
    // receiver is not wiped.
    const QString url = m_popupClickURL;
    m_popupClickURL.clear();
    emit popupClicked(url);
}

void OsNotificationsLinux::onPopupClosed() {
    // Drops the URL, unlike openedTimeExpired(), which emits the same signal but keeps it, so a
    // click after the 3 seconds still opens it.
    m_popupClickURL.clear();
    emit popupClosed();
}

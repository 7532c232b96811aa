/*
 * The folder fallback can come at two moments: before showInGraphicalShell() returns when there is
 * no session bus, or later, from the event loop, when the call comes back with an error.
 */
#include "UNIX_GUI/platforms/linux/DesktopControllerLinux.h"

#include "UNIX_GUI/tray/GuiLogger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace {

void openFolderOf(const QString& path) {
    // Opens the parent: "/home/a/x.txt" gives "/home/a".
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

}  // namespace

void DesktopControllerLinux::showInGraphicalShell(const QString& path) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolderOf(path);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, left empty here. Full encoding turns a
    // blank in the path into %20.
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // The path is captured by value because the caller's string may be gone when the reply
    // arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [path](QDBusPendingCallWatcher* done) {
        if (done->isError()) {
            TRAY_LOG(LogPriorityInfo, "No file manager service: " + done->error().message());
            openFolderOf(path);
        }
        // Deleted later, as the watcher is still emitting its signal here.
        done->deleteLater();
    });
}

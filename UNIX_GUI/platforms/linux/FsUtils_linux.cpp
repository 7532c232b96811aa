/*
 * Takes paths from the paths table and hands files to the desktop; its only state is m_locks,
 * whose locks last as long as this object.
 */
#include "UNIX_GUI/platforms/linux/FsUtilsLinux.h"

#include "common/Paths.h"

#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>
#include <QUrl>

#include <utility>

QString FsUtilsLinux::getAppPath() { return QString::fromStdString(Paths::get(PathId::InstallDir)); }

bool FsUtilsLinux::lock(QString& name) {
    // A second request for a name already held here is refused, not granted again.
    if (m_locks.count(name)) return false;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder)) return false;
    auto file = std::make_unique<QLockFile>(folder + "/" + name + ".lock");
    // A live holder keeps its lock however old it is.
    file->setStaleLockTime(0);
    // Does not wait: a lock held elsewhere fails at once, and no entry is stored.
    if (!file->tryLock(0)) return false;
    m_locks[name] = std::move(file);
    return true;
}

bool FsUtilsLinux::openFileWithDefaultApp(const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

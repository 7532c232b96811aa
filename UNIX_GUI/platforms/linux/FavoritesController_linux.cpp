/*
 * Each change reads the whole bookmarks file into a list, edits the list and writes it back;
 * nothing is kept between calls. Entries are found by label and not by path, so an add first
 * removes the entry of the same name, and an update removes the old name before adding the new
 * one.
 */
#include "UNIX_GUI/platforms/linux/FavoritesControllerLinux.h"

#include "UNIX_GUI/tray/GuiLogger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

namespace {

// An entry with this label counts as the program's own and matches whatever name is asked for.
const QString kOwnName = QStringLiteral("Zovra Cloud");

// A folder path, or the address of a share ("smb://server").
QString uriOf(const QString& path) {
    const QUrl url = path.startsWith('/') ? QUrl::fromLocalFile(path) : QUrl(path, QUrl::TolerantMode);
    return QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
}

// A line's label; a line without one shows the folder's own name.
QString displayName(const QString& line) {
    const int blank = line.indexOf(' ');
    if (blank >= 0) return line.mid(blank + 1);
    return QFileInfo(QUrl::fromEncoded(line.toUtf8()).toLocalFile()).fileName();
}

}  // namespace

QString FavoritesControllerLinux::bookmarksPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/gtk-3.0/bookmarks";
}

bool FavoritesControllerLinux::readLines(QStringList& lines) {
    QFile file(bookmarksPath());
    lines.clear();
    // A missing file is an empty list, so the first favourite can create it. A file that exists
    // but does not open is a failure, which stops callers from writing over it.
    if (!file.exists()) return true;
    if (!file.open(QIODevice::ReadOnly)) return false;
    // Skipping empty pieces drops the one after the final line break, so rewriting does not add
    // blank lines.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty()) lines << QString::fromUtf8(line);
    return file.error() == QFileDevice::NoError;
}

bool FavoritesControllerLinux::writeLines(const QStringList& lines) {
    const QString path = bookmarksPath();
    if (!QDir().mkpath(QFileInfo(path).path())) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    for (const QString& line : lines) file.write(line.toUtf8() + '\n');
    // QSaveFile remembers a failed write and then refuses to commit, leaving the old file in
    // place, so the single writes need no check.
    return file.commit();
}

bool FavoritesControllerLinux::AddToFavorites(const QString& path, const QString& name) {
    TRAY_LOG(LogPriorityDebug, "AddToFavorites() called. path=" + path);
    if (path.isEmpty()) return false;
    // The result is not used: false may just mean that there was no such entry.
    RemoveFromFavorites(name);
    QStringList lines;
    bool done = readLines(lines);
    if (done) {
        // A line break in the name would start a line of its own.
        QString label = name;
        label.replace('\n', ' ').replace('\r', ' ');
        const QString uri = uriOf(path);
        TRAY_LOG(LogPriorityDebug, "Path to add to favorites: " + path);
        // Placed before the existing bookmarks.
        lines.prepend(uri + " " + label);
        done = writeLines(lines);
    }
    if (done)
        TRAY_LOG(LogPriorityDebug, "AddToFavorites() succeeded.");
    else
        TRAY_LOG(LogPriorityError, "AddToFavorites() failed.");
    return done;
}

bool FavoritesControllerLinux::UpdateFavorites(const QString& path, const QString& oldName, const QString& newName) {
    TRAY_LOG(LogPriorityDebug, "UpdateFavorites() called. path=" + path);
    // Removed by the old name here because the add below looks only for the new one and the
    // program's own label.
    RemoveFromFavorites(oldName);
    AddToFavorites(path, newName);
    return true;
}

bool FavoritesControllerLinux::RemoveFromFavorites(const QString& name) {
    TRAY_LOG(LogPriorityDebug, "RemoveFromFavorites() called.");
    QStringList lines;
    if (!readLines(lines)) return false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString shown = displayName(lines[i]);
        if (shown != kOwnName && shown != name) continue;
        TRAY_LOG(LogPriorityDebug, "RemoveFromFavorites() item found. remove it");
        lines.removeAt(i);
        // One entry goes per call. Returning at once also means the index, shifted by the removal,
        // is not used again.
        return writeLines(lines);
    }
    return false;
}

/*
 * Controls the life of the extension server and tells clients where to find it. start() registers
 * the extension, listens, and then publishes the port and identifier in a file in the home folder.
 * Identified connections reach loaded(), which passes them on as a signal, and stop() closes the
 * server before it announces the unloading. Failures to write the port file are logged and do not
 * keep start() from completing.
 */
#include "UNIX_GUI/shellExt/NativityController.h"

#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/PlatformFactory.h"
#include "common/DurableFile.h"

#include <QCoreApplication>
#include <QDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const QString NativityController::USER_HOME_RELATIVE_LIFERAY_PATH = QStringLiteral(".zovraShell");
const QString NativityController::USER_LIFERAY_RELATIVE_PORT_PATH = QStringLiteral("port");

namespace {

void logSystemError(const QString& what) {
    TRAY_LOG(LogPriorityError, what + ": " + QString::fromLocal8Bit(std::strerror(errno)));
}

// The folder that a home-relative name reaches, unless it is a link.
bool isRealFolder(const QString& path) {
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

NativityController::NativityController()
    : m_registrar(PlatformFactory::GetShellExtRegistrar()), m_extensionAppName(extensionAppName()) {}

NativityController::~NativityController() = default;

QString NativityController::extensionAppName() {
    // For "/Applications/Tray.app/Contents/MacOS/Tray" the second part is "Tray.app", which gives
    // "Tray Extension.app". A path with a single part uses that part.
    const QStringList parts = QCoreApplication::applicationFilePath().split('/', Qt::SkipEmptyParts);
    const QString bundle = parts.size() >= 2 ? parts.at(1) : parts.value(0);
    return bundle.split(QStringLiteral(".app")).first() + " Extension.app";
}

void NativityController::registerShellExtension() {
    m_registrar->registerShellExtension(PlatformFactory::GetFsUtils()->getAppPath() + "/bin/" + m_extensionAppName);
}

void NativityController::start() {
    if (m_started) return;
    registerShellExtension();
    m_registrar->enableShellExtension();
    // The connection outlives stop(); without the flag each restart would add another one, and
    // loaded() would run several times per client.
    if (!m_loadedConnected) {
        connect(&m_server, &ShellExtServer::clientConnected, this, &NativityController::loaded);
        m_loadedConnected = true;
    }
    m_server.listen();
    // Must follow listen(), since the port written is the one the server then reports.
    writeServerPortToFile(m_server.serverPort(), m_server.getUuid());
    m_started = true;
}

void NativityController::stop() {
    // Cleared even when the server is not listening, so that a later start() does its work again.
    m_started = false;
    if (!m_server.isListening()) return;
    m_server.close();
    emit nativityUnloadedSignal();
}

void NativityController::loaded() { emit nativityLoadedSignal(); }

void NativityController::writeServerPortToFile(int port, QString uuid) {
    const QString folder = QDir::homePath() + "/" + USER_HOME_RELATIVE_LIFERAY_PATH;
    const QByteArray folderName = QFile::encodeName(folder);
    // An existing folder is the normal case on later runs, so EEXIST is no failure.
    if (mkdir(folderName.constData(), 0700) != 0 && errno != EEXIST) {
        logSystemError("Cannot create " + folder);
        return;
    }
    // Opened without following a link, so the file lands in the user's own folder.
    const int dir = open(folderName.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        logSystemError("Cannot open " + folder);
        return;
    }
    // mkdir() leaves the mode of an existing folder as it was, so it is set here; if that fails,
    // the port file is still written.
    if (fchmod(dir, 0700) != 0) logSystemError("Cannot restrict " + folder);
    const QByteArray content = QByteArray::number(port) + "," + uuid.toUtf8() + "\n";
    const QByteArray finalName = USER_LIFERAY_RELATIVE_PORT_PATH.toUtf8();
    // Written relative to the open descriptor, so renaming or replacing the folder's path
    // meanwhile does not redirect the file. Port 4000 with identifier "abc" is stored as
    // "4000,abc" and a line break.
    const DurableFile::Result written = DurableFile::writeAt(dir, finalName.toStdString(), content.toStdString());
    if (!written)
        TRAY_LOG(LogPriorityError, "Cannot write the port file in " + folder + ": " + QString::fromStdString(written.describe()));
    close(dir);
    const QString oldFolder = QDir::homePath() + "/.liferay-nativity";
    if (isRealFolder(oldFolder)) QDir(oldFolder).removeRecursively();
}

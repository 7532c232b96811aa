/*
 * Links the file-manager protocol to the cache of file states. A request for a path goes from
 * handleMessage() to the cache, whose response signal leads to setFileIcon() and so back to the
 * extension. Set-up needs both the message manager and the cache to be ready, in either order, and
 * sends the watched paths before the icons. A change of settings is not sent as such: it clears
 * the cache, which leads to a repaint request, and the icon states are then worked out afresh as
 * new answers come in.
 */
#include "UNIX_GUI/shellExt/IconOverlay.h"

#include "UNIX_GUI/shellExt/IconOverlaySettings.h"
#include "UNIX_GUI/shellExt/MessageManager.h"
#include "UNIX_GUI/shellExt/data/FileStatusContainer.h"
#include "UNIX_GUI/tray/GuiLogger.h"
#include "UNIX_GUI/tray/PlatformFactory.h"

#include <QDir>

namespace {

const char* const kGetFileIconId = "getFileIconId";
const char* const kStartObservingFolder = "startObservingFolder";

// The registered overlay states and their icon files, in the order the
// extension learns them.
const struct {
    const char* iconId;
    const char* iconFile;
} kOverlayIcons[] = {
    {"FileIconHasChilren", "overlay_add_disabled.icns"}, {"FileIconIncluded", "overlay_add_enabled.icns"},
    {"FileIconSynced", "overlay_synced.icns"},           {"FileIconNotSynced", "overlay_syncing.icns"},
    {"FileIconSyncError", "overlay_sync_error.icns"},
};

}  // namespace

IconOverlay::IconOverlay(MessageManager* messageManager, FileStatusContainer* fileStatus,
                         IconOverlaySettings* settings)
    : MessageHandler(messageManager), m_messageManager(messageManager), m_fileStatus(fileStatus), m_settings(settings) {
    // The manager keeps a plain pointer to this object under both command names, so it must not
    // dispatch messages after this object is gone.
    m_messageManager->registerHandler(kGetFileIconId, this);
    m_messageManager->registerHandler(kStartObservingFolder, this);
    connect(m_fileStatus, &FileStatusContainer::getResponseSignal, this, &IconOverlay::setFileIcon);
    connect(m_fileStatus, &FileStatusContainer::fileStatusClearSignal, this, &IconOverlay::repaintAllIcons);
    connect(m_messageManager, &MessageManager::messageManagerInitiatedSignal, this,
            &IconOverlay::messageManagerInitiated);
    connect(m_fileStatus, &FileStatusContainer::fileStatusContainerInitiated, this, &IconOverlay::fileStatusInitiated);
    connect(m_settings, &IconOverlaySettings::changed, this, &IconOverlay::onIconOverlaySettingsChanged);
    connect(m_settings, &IconOverlaySettings::cloudSyncStatusChanged, this, &IconOverlay::onCloudSyncStatusChanged);
}

bool IconOverlay::handleMessage(QVariantMap message) {
    const QString command = message.value(QStringLiteral("command")).toString();
    const QString value = message.value(QStringLiteral("value")).toString();
    TRAY_LOG(LogPriorityTrace, "IconOverlay msg:" + value);
    // Both commands carry a path in "value" and are treated alike. True says only that the request
    // was passed on; the icon follows through getResponseSignal.
    if (command == QLatin1String(kGetFileIconId) || command == QLatin1String(kStartObservingFolder)) {
        m_fileStatus->getRequest(value);
        return true;
    }
    TRAY_LOG(LogPriorityDebug, "Iconoverlay didnt recognize command " + command);
    return false;
}

// Together with fileStatusInitiated() this makes whichever side becomes ready last run init(). The
// manager signals for each connection that identifies itself, so init() can run repeatedly.
void IconOverlay::messageManagerInitiated() {
    if (m_fileStatus->isReady()) init();
}

void IconOverlay::fileStatusInitiated() {
    if (m_messageManager->isInitiated()) init();
}

void IconOverlay::init() {
    QList<QVariant> paths;
    // Lists one level only, without hidden entries: "/home" is sent, but not the folders inside
    // it.
    for (const QFileInfo& entry : QDir(QStringLiteral("/")).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        TRAY_LOG(LogPriorityInfo, "Start monitor:" + entry.filePath());
        paths.append(entry.filePath());
    }
    setFiltPath(paths);
    registerAllIcons();
}

void IconOverlay::setFiltPath(QList<QVariant> paths) {
    QVariantMap message{{"command", "setFilterPaths"}, {"value", paths}};
    m_messageManager->sendCommandRequest(message);
}

// Wraps the single path in a list, because "setFilterPaths" is sent with a list as its value.
void IconOverlay::setFiltPath(QString path) { setFiltPath(QList<QVariant>{path}); }

void IconOverlay::registerAllIcons() {
    for (const auto& icon : kOverlayIcons) addIconToRegisteredMap(icon.iconId, icon.iconFile);
}

void IconOverlay::addIconToRegisteredMap(QString iconId, QString iconFile) {
    // The id doubles as the label: "FileIconSynced" is registered under both, with
    // "/images/overlay_synced.icns" below the resource folder as its path.
    registerIcon(PlatformFactory::GetFsUtils()->getResPath() + "/images/" + iconFile, iconId, iconId);
}

void IconOverlay::registerIcon(QString path, QString label, QString iconId) {
    QVariantMap message{{"command", "registerIconWithId"},
                        {"value", QVariantMap{{"path", path}, {"label", label}, {"iconId", iconId}}}};
    m_messageManager->sendCommandRequest(message);
}

void IconOverlay::setFileIcon(QString filePath, QString iconOverlay) {
    // The setting is read when the answer is sent, not when it was asked for: with overlays off, a
    // "FileIconSynced" answer goes out as "FileIconNone".
    const QString state = m_settings->isEnabled() ? iconOverlay : QStringLiteral("FileIconNone");
    QVariantMap message{{"command", "setFileIcons"}, {"value", QVariantMap{{filePath, state}}}};
    m_messageManager->sendCallbackResponse(message);
}

bool IconOverlay::repaintAllIcons() {
    TRAY_LOG(LogPriorityDebug, "paint all");
    QVariantMap message{{"command", "refreshIcons"}, {"value", ""}};
    return m_messageManager->sendCommandRequest(message) == 0;
}

void IconOverlay::onIconOverlaySettingsChanged(bool) {
    // The new value is not needed here, since setFileIcon() asks the settings itself. Until both
    // sides are ready nothing is cleared.
    if (m_fileStatus->isReady() && m_messageManager->isInitiated()) m_fileStatus->clearAll(true);
}

void IconOverlay::onCloudSyncStatusChanged() { m_fileStatus->clearAll(true); }

#pragma once
// The overlay handler of the file-manager protocol: once an extension is
// attached and the status cache is ready it sends the folders to watch (the
// entries of "/") and registers the five overlay icons; it answers
// "getFileIconId" and "startObservingFolder" with "setFileIcons" from the
// cache ("FileIconNone" while overlays are off) and asks for "refreshIcons"
// whenever the cache is cleared.
//
// GUI thread. Borrows the manager, the cache and the settings, which must
// outlive it.
#include "UNIX_GUI/shellExt/MessageHandler.h"

#include <QList>
#include <QString>
#include <QVariant>

class FileStatusContainer;
class IconOverlaySettings;

class IconOverlay : public MessageHandler {
    Q_OBJECT
public:
    IconOverlay(MessageManager* messageManager, FileStatusContainer* fileStatus, IconOverlaySettings* settings);

    bool handleMessage(QVariantMap message) override;
    void init();
    void setFiltPath(QList<QVariant> paths);
    void setFiltPath(QString path);
    void registerAllIcons();
    void addIconToRegisteredMap(QString iconId, QString iconFile);
    void registerIcon(QString path, QString label, QString iconId);

public slots:
    // True when every connection took "refreshIcons".
    bool repaintAllIcons();
    void messageManagerInitiated();
    void fileStatusInitiated();
    void setFileIcon(QString filePath, QString iconOverlay);
    void onIconOverlaySettingsChanged(bool enabled);
    void onCloudSyncStatusChanged();

private:
    MessageManager* m_messageManager;
    FileStatusContainer* m_fileStatus;
    IconOverlaySettings* m_settings;
};

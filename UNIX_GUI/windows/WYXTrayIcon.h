#pragma once
// The tray icon of the tray mode: its picture and tooltip follow the
// overall state and the state model, and every activation is passed on as
// trayIconActivatedSignal. It has no menu logic and sends no requests; the
// menu is set from outside. The system is told of a picture or tooltip only
// when it changed. GUI thread only; borrows the settings cache (where it
// keeps the last product name the agent reported) and the mount task.
// While it lives it is the platform factory's main tray icon, which
// carries the balloons of notifiers without an icon of their own.
#include <QIcon>
#include <QMap>
#include <QString>
#include <QSystemTrayIcon>

class MountDrives;
class QWidget;
class SettingsCache;
class serviceControler;

class WYXTrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    enum IconId { iconIdle = 0, iconDisabled = 1, iconError = 2, iconWarning = 3, iconProcess = 4 };

    WYXTrayIcon(QWidget* parent, SettingsCache* cache, MountDrives* drives);
    ~WYXTrayIcon() override;

    void update(int state, serviceControler& model);
    void updateIcon(int state, serviceControler& model);
    void updateTooltip(int state, serviceControler& model);
    int currentIconId() const { return m_currentIconId; }

public slots:
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);

signals:
    void trayIconActivatedSignal(QSystemTrayIcon::ActivationReason reason);

protected:
    // Where the picture and the tooltip reach the system; tests count them.
    virtual void applyIcon(const QIcon& icon) { setIcon(icon); }
    virtual void applyToolTip(const QString& tip) { setToolTip(tip); }

private:
    void initIcons();
    int iconIdFor(int state, serviceControler& model);
    QString stateLine(int state, serviceControler& model);

    int m_currentIconId = iconDisabled;
    SettingsCache* m_cache;
    MountDrives* m_drives;
    QString m_lastTooltip;
    QMap<int, QIcon> m_icons;
};

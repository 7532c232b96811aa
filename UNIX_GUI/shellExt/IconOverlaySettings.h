#pragma once
// Follows the agent's "showIconOverlay" setting after each status answer
// (a main-thread task) and relays the model's notice that cloud sync was
// suspended or resumed. Overlays are off until a status answer says "true".
// GUI thread; borrows the state model.
#include "UNIX_GUI/tray/MainThreadTask.h"

#include <QObject>

class serviceControler;

class IconOverlaySettings : public QObject, public MainThreadTask {
    Q_OBJECT
public:
    explicit IconOverlaySettings(serviceControler* controller);

    // Emits changed() when the setting differs from the last one seen.
    bool run() override;
    bool isEnabled() const { return m_enabled; }

public slots:
    void onCloudSyncStatusChanged();

signals:
    void changed(bool enabled);
    void cloudSyncStatusChanged();

private:
    serviceControler* m_controller;
    bool m_enabled = false;
};

#pragma once
// A notifier that writes every call into the test's log and emits its
// reports when the test says so. Installed through the platform factory's
// seam by NotifierSeam, which keeps the made notifiers by manager order.
#include "UNIX_GUI/tray/OsNotifications.h"
#include "UNIX_GUI/tray/PlatformFactory.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

struct ShownMessage {
    QString title;
    QString text;
    OsNotifications::Status status;
    OsNotifications::RunningMode mode;
    bool firstShow;
    OsNotifications::popupType type;
    int delaySeconds;
    QString extra;
};

class RecordingOsNotifications : public OsNotifications {
public:
    explicit RecordingOsNotifications(WYXTrayIcon* icon) : trayIcon(icon) {}
    void show(const QString& title, const QString& text, Status status, RunningMode mode, bool firstShow,
              popupType type, int delaySeconds, QString extra) override {
        shown.push_back({title, text, status, mode, firstShow, type, delaySeconds, extra});
        calls << "show";
    }
    void close(bool force) override { calls << QString("close %1").arg(force); }
    void reshow(bool force) override { calls << QString("reshow %1").arg(force); }
    void updateProgress(int value, QString fileName, qint64 totalBytes, qint64 transferredBytes,
                        bool download) override {
        calls << QString("progress %1 '%2' %3 %4 %5").arg(value).arg(fileName).arg(totalBytes).arg(transferredBytes).arg(download);
    }
    void retranslate(bool force) override { calls << QString("retranslate %1").arg(force); }
    void setPopupClickURL(QString url) override { clickUrl = url; }
    void onPopupClicked() override {
        if (!clickUrl.isEmpty()) emit popupClicked(clickUrl);
    }

    WYXTrayIcon* trayIcon;
    std::vector<ShownMessage> shown;
    QStringList calls;
    QString clickUrl;
};

// While it lives, every notifier the factory makes is a recording one.
class NotifierSeam {
public:
    NotifierSeam() {
        PlatformFactory::setOsNotificationsMaker([this](WYXTrayIcon* icon) {
            auto notifier = std::make_unique<RecordingOsNotifications>(icon);
            made.emplace_back(notifier.get());
            return notifier;
        });
    }
    ~NotifierSeam() { PlatformFactory::setOsNotificationsMaker(nullptr); }
    NotifierSeam(const NotifierSeam&) = delete;
    NotifierSeam& operator=(const NotifierSeam&) = delete;

    RecordingOsNotifications* last() const { return made.empty() ? nullptr : made.back().data(); }

    std::vector<QPointer<RecordingOsNotifications>> made;
};

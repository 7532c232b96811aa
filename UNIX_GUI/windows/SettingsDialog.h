#pragma once
// The settings window: the agent's administration page (settings, or the
// restore tab) in an embedded view inside a movable window, with the
// "qt_this" bridge through which the page closes the window, minimises it
// and asks for a local folder. The bridge is given only to the agent's own
// pages. Downloads the page offers are saved with their progress in the
// title. Every way of closing the window ends in notifyOnExit().
// GUI thread only; the controller is borrowed.
#include "UNIX_GUI/windows/IDownloadProgressListener.h"
#include "UNIX_GUI/windows/Ui_SettingsDialog.h"
#include "UNIX_GUI/windows/UnsupportedContentHandler.h"
#include "UNIX_GUI/windows/WYXMainDialog.h"

#include <QString>

#include <memory>

class QResizeEvent;
class WYXWebPage;

class SettingsDialog : public WYXMainDialog, public IDownloadProgressListener {
    Q_OBJECT
public:
    // Any number can come from the command line: a fixed underlying type keeps
    // the ones without a name valid values.
    enum E_DialogType : int {
        DialogTypeSettings = 0,
        DialogTypeRestore = 1,
    };

    SettingsDialog(QWidget* parent, serviceControler* controller, E_DialogType type);
    ~SettingsDialog() override;

    QWebView* webView() const { return ui->webView; }
    WYXWebPage* webPage() const { return m_page; }

    Q_INVOKABLE void jsClose(QString reason, QString msg);
    Q_INVOKABLE QString jsOpenOsFolderPicker(QString localPath);
    Q_INVOKABLE void jsExternalBrowserOpened(QString url);

signals:
    void notifyOnExit();

public slots:
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal) override;
    void reconnect();
    void onFinished(int status);
    void minimizeSettings();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setSettings();
    void setRestore();
    void load(QString fragment);
    QString plainTitle();
    // The title with the product's name of the latest status report and
    // the download in progress, once the window has one.
    void showTitle();
    void followProductName(bool reported);
    // Closing a visible window finishes it too; the command ends once.
    void notifyExitOnce();

    std::unique_ptr<Ui_SettingsDialog> ui;
    // Owned by the web view, its parent.
    WYXWebPage* m_page = nullptr;
    UnsupportedContentHandler m_downloads;
    bool m_exitNotified = false;
    bool m_titled = false;
    QString m_titleSuffix;
};

#pragma once
// The small window in which a shell command shows one of the agent's tray
// pages ("main-tray.html" with the page's name as fragment). Hidden until
// the page shows it; the page reads the command's path, resource name and
// caching flag and ends the command through the "qt_this" bridge, which
// only the agent's own pages get. GUI thread; the command is borrowed and
// owns the dialog.
#include "UNIX_GUI/windows/WYXMainDialog.h"

#include <QString>
#include <QWebView>

class QResizeEvent;
class QShowEvent;
class WYXCommandInterface;
class WYXWebPage;

class WYXCmdDialog : public WYXMainDialog {
    Q_OBJECT
public:
    WYXCmdDialog(WYXCommandInterface* command, QWidget* parent);
    ~WYXCmdDialog() override;

    void setPort(const QString& port) { m_port = port; }
    void setSessionId(const QString& sessionId) { m_sessionId = sessionId; }
    void loadPageCopyLink();
    void loadPageStartSyncMerge();

    QWebView* webView() const { return m_webView; }

public slots:
    void reconnect();

public:
    Q_INVOKABLE QString jsGetResourceName();
    Q_INVOKABLE QString jsGetPath();
    Q_INVOKABLE void jsClose(QString reason, QString msg);
    Q_INVOKABLE bool jsGetFolderIsCaching();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void prepareWebkitPage(const QString& page);

    // The form: one view covering the window; a child of the dialog.
    QWebView* m_webView;
    QString m_port;
    QString m_sessionId;
    WYXCommandInterface* m_command;
    // Owned by the view, its parent.
    WYXWebPage* m_page;
};

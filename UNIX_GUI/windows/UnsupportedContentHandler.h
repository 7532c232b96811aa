#pragma once
// Takes over a web view's attachments: asks where to save one with a Save
// As dialog and hands it to the downloader; a cancelled dialog aborts the
// reply. Anything that is not an attachment is left alone. GUI thread.
#include "UNIX_GUI/windows/FileDownloader.h"

#include <QObject>
#include <QString>

class IDownloadProgressListener;
class QNetworkReply;
class QWebView;

class UnsupportedContentHandler : public QObject {
    Q_OBJECT
public:
    struct Suggestion {
        QString name;    // without its extension; empty when none is offered
        QString filter;  // "*.<extension>", or empty
    };

    // The view and the listener are borrowed and must outlive the handler's
    // use; the listener may be null. Call once the view has its page.
    void init(QWebView* view, IDownloadProgressListener* listener);

    // The name and filter a Content-Disposition value offers; the name keeps
    // its last path component only.
    static Suggestion suggest(const QString& disposition);

public slots:
    void handle(QNetworkReply* reply);

private:
    QWebView* m_view = nullptr;
    FileDownloader m_downloader;
    IDownloadProgressListener* m_listener = nullptr;
};

#pragma once
// Starts one download of a web view's reply into a file: the reply is read
// on the GUI thread (it belongs there) and its bytes go, in order, to a
// writer task on a thread of its own. Keeps no state. GUI thread.
#include <QObject>
#include <QString>

class IDownloadProgressListener;
class QNetworkReply;

class FileDownloader : public QObject {
    Q_OBJECT
public:
    // The reply is taken over and deleted once the download has ended; the
    // listener (may be null) is borrowed and must outlive the download.
    void downloadFile(QString filePath, QNetworkReply* reply, IDownloadProgressListener* listener);
};

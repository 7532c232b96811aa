#pragma once
// Told how a download from a web view goes. An implementation is also a
// QObject with a slot downloadProgress(qint64, qint64): the downloader
// connects signals to that slot. (-1, -1) says the download has ended.
#include <QtGlobal>

class IDownloadProgressListener {
public:
    virtual ~IDownloadProgressListener() = default;
    virtual void downloadProgress(qint64 bytesReceived, qint64 bytesTotal) = 0;
};

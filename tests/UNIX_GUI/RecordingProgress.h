#pragma once
// A download progress listener that records every report.
#include "UNIX_GUI/windows/IDownloadProgressListener.h"

#include <QObject>

#include <utility>
#include <vector>

class RecordingProgress : public QObject, public IDownloadProgressListener {
    Q_OBJECT
public:
    // Whether the end report (-1, -1) has come.
    bool ended() const { return !calls.empty() && calls.back() == std::make_pair(qint64(-1), qint64(-1)); }
    std::vector<std::pair<qint64, qint64>> calls;

public slots:
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal) override {
        calls.emplace_back(bytesReceived, bytesTotal);
    }
};

#pragma once
// Writes one download on a thread of its own: always under
// "<target>.downloadInProgress", so the target is never a partial file;
// after an error-free reply the file is flushed and replaces the target in
// one rename, after a failed one it is deleted and an older target stays.
// Ends with downloadProgressSignal(-1, -1) and finished(). Created on the GUI
// thread and moved to its thread before doTask; every slot runs there.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class QFile;

class DownloadFileTask : public QObject {
    Q_OBJECT
public:
    static constexpr char kInProgressSuffix[] = ".downloadInProgress";

    explicit DownloadFileTask(QString filePath);
    ~DownloadFileTask() override;

signals:
    void finished();
    void downloadProgressSignal(qlonglong bytesReceived, qlonglong bytesTotal);

public slots:
    void doTask();
    void writeBytes(QByteArray bytes);
    // complete: the reply ended without a read or network error.
    void closefile(bool complete);

private:
    QString m_filePath;
    std::unique_ptr<QFile> m_file;
    qint64 m_length = 0;
    bool m_failed = false;
};

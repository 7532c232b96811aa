/*
 * Wires a reader on the calling thread to a writer task on a new thread and starts both. Signals
 * carry the bytes and the end across, and the task's finished signal takes the thread and the task
 * down.
 */
#include "UNIX_GUI/windows/FileDownloader.h"

#include "UNIX_GUI/windows/DownloadFileTask.h"
#include "UNIX_GUI/windows/DownloadReplyReader.h"
#include "UNIX_GUI/windows/IDownloadProgressListener.h"

#include <QNetworkReply>
#include <QThread>

void FileDownloader::downloadFile(QString filePath, QNetworkReply* reply, IDownloadProgressListener* listener) {
    auto* thread = new QThread;
    auto* task = new DownloadFileTask(filePath);
    task->moveToThread(thread);
    auto* reader = new DownloadReplyReader(reply);

    // A null listener, or one that is not a QObject, gets no progress; the download runs all the
    // same.
    if (auto* receiver = dynamic_cast<QObject*>(listener)) {
        connect(task, SIGNAL(downloadProgressSignal(qlonglong, qlonglong)), receiver,
                SLOT(downloadProgress(qint64, qint64)));
        connect(reply, SIGNAL(downloadProgress(qint64, qint64)), receiver, SLOT(downloadProgress(qint64, qint64)));
    }
    // Queued to the task's thread, in the order the reader emits them.
    connect(reader, &DownloadReplyReader::bytesRead, task, &DownloadFileTask::writeBytes);
    connect(reader, &DownloadReplyReader::replyEnded, task, &DownloadFileTask::closefile);

    // started is emitted before the thread's event loop runs, so doTask opens the file before a
    // queued writeBytes arrives.
    connect(thread, &QThread::started, task, &DownloadFileTask::doTask);
    connect(task, &DownloadFileTask::finished, thread, &QThread::quit);
    connect(thread, &QThread::finished, thread, &QThread::deleteLater);
    connect(task, &DownloadFileTask::finished, task, &DownloadFileTask::deleteLater);
    thread->start();
    reader->start();
}

/*
 * Collects a download's bytes in a partial file and turns it into the target only if everything
 * succeeded. doTask has to run first, because it creates the file object the other slots use. The
 * first failure sets m_failed, after which writeBytes drops further bytes and closefile discards
 * the partial file.
 */
#include "UNIX_GUI/windows/DownloadFileTask.h"

#include "UNIX_GUI/tray/GuiLogger.h"
#include "common/DurableFile.h"

#include <QFile>


DownloadFileTask::DownloadFileTask(QString filePath) : m_filePath(std::move(filePath)) {}

DownloadFileTask::~DownloadFileTask() = default;

void DownloadFileTask::doTask() {
    m_file = std::make_unique<QFile>(m_filePath + kInProgressSuffix);
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        TRAY_LOG(LogPriorityWarning, "Cannot write " + m_file->fileName() + ": " + m_file->errorString());
        m_failed = true;
    }
}

void DownloadFileTask::writeBytes(QByteArray bytes) {
    if (m_failed) return;
    // A short write counts as a failure too, not just -1.
    if (m_file->write(bytes) != bytes.size()) {
        TRAY_LOG(LogPriorityWarning, "Cannot write " + m_file->fileName() + " after " + QString::number(m_length) +
                                         " bytes: " + m_file->errorString());
        m_failed = true;
        return;
    }
    m_length += bytes.size();
}

void DownloadFileTask::closefile(bool complete) {
    emit downloadProgressSignal(-1, -1);
    const QString partial = m_file->fileName();
    // Flushing here brings out errors of bytes still buffered, which close() would not return. It
    // must come before the rename, or a truncated file could replace a good target.
    bool kept = complete && !m_failed && m_file->flush();
    m_file->close();
    if (kept) {
        const DurableFile::Result placed = DurableFile::replace(QFile::encodeName(partial).toStdString(),
                                                                QFile::encodeName(m_filePath).toStdString());
        if (!placed) {
            TRAY_LOG(LogPriorityWarning, "Cannot put " + partial + " in place: " + QString::fromStdString(placed.describe()));
            kept = false;
        }
    }
    if (!kept) {
        TRAY_LOG(LogPriorityWarning, "Download of " + m_filePath + " failed after " + QString::number(m_length) +
                                         " bytes; the partial file is removed");
        QFile::remove(partial);
    }
    emit finished();
}

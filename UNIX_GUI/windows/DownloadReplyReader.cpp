/*
 * Drains a network reply into bytesRead signals and then reports how it ended. New data and the
 * reply's end both lead to readingReadyBytes, and m_ended makes later calls do nothing once the
 * end is reached.
 */
#include "UNIX_GUI/windows/DownloadReplyReader.h"

#include "UNIX_GUI/tray/GuiLogger.h"

#include <QNetworkReply>

DownloadReplyReader::DownloadReplyReader(QNetworkReply* reply) : m_reply(reply) {}

DownloadReplyReader::~DownloadReplyReader() = default;

void DownloadReplyReader::start() {
    connect(m_reply, &QNetworkReply::readyRead, this, &DownloadReplyReader::readingReadyBytes);
    connect(m_reply, &QNetworkReply::finished, this, &DownloadReplyReader::onReplyFinished);
    // Data that came in before the connections were made may not be signalled again, so it is
    // fetched here.
    readingReadyBytes();
    // The reply still exists even if the read above ended it, since deleteLater waits for the
    // event loop.
    if (m_reply->isFinished()) onReplyFinished();
}

void DownloadReplyReader::readingReadyBytes() {
    if (m_ended) return;
    // A finished reply's read() gives -1 once it is empty: only what it says
    // it holds is read.
    while (m_reply->bytesAvailable() > 0) {
        QByteArray piece(static_cast<int>(kPieceSize), Qt::Uninitialized);
        const qint64 got = m_reply->read(piece.data(), kPieceSize);
        if (got < 0) {
            TRAY_LOG(LogPriorityWarning,
                     "readingReadyBytes might have failed. length so far" + QString::number(m_length) +
                         " read() returned -1. Maybe reading on a closed socket or after a process has died");
            m_reply->abort();
            end(false);
            return;
        }
        if (got == 0) return;
        piece.truncate(static_cast<int>(got));
        m_length += got;
        emit bytesRead(piece);
    }
}

void DownloadReplyReader::onReplyFinished() {
    if (m_ended) return;
    // Bytes still buffered have to go out before the end is reported, or the writer would close
    // the file without them.
    readingReadyBytes();
    if (m_ended) return;
    const bool complete = m_reply->error() == QNetworkReply::NoError;
    if (!complete)
        TRAY_LOG(LogPriorityWarning, "Download ended with an error after " + QString::number(m_length) +
                                         " bytes: " + m_reply->errorString());
    end(complete);
}

void DownloadReplyReader::end(bool complete) {
    m_ended = true;
    emit replyEnded(complete);
    disconnect(m_reply, nullptr, this, nullptr);
    m_reply->deleteLater();
    deleteLater();
}

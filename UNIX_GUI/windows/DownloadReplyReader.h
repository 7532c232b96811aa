#pragma once
// Reads a web view's reply on the GUI thread, which owns it, in pieces of at
// most 16384 bytes, and hands them on in order; then says once whether the
// reply ended without a read or network error. A reply that had already
// finished when the reader came is read at start(). Deletes the reply and
// itself after the end. GUI thread.
#include <QByteArray>
#include <QObject>

class QNetworkReply;

class DownloadReplyReader : public QObject {
    Q_OBJECT
public:
    explicit DownloadReplyReader(QNetworkReply* reply);
    ~DownloadReplyReader() override;

    static constexpr qint64 kPieceSize = 16384;

    // Connect to the signals first.
    void start();

signals:
    void bytesRead(QByteArray bytes);
    void replyEnded(bool complete);

public slots:
    void readingReadyBytes();
    void onReplyFinished();

private:
    void end(bool complete);

    QNetworkReply* m_reply;
    qint64 m_length = 0;
    bool m_ended = false;
};

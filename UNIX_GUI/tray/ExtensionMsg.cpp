/*
 * Moves browser messages over the standard input and output with raw descriptor calls. Incoming
 * bytes pass from readFrame to setFromJson, which fills kind and parameters; outgoing ones are
 * built by toString and framed by sendMessage. Both directions loop until the full count is
 * through, because a pipe may take or give fewer bytes than asked.
 */
#include "UNIX_GUI/tray/ExtensionMsg.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>

#include <unistd.h>

namespace {

// Exactly size bytes; false at the end of the input or on an error.
bool readExactly(int fd, char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        // A signal that interrupts the call is no error, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ExtensionMsg::readFrame(int fd, QByteArray& text) {
    text.clear();
    unsigned char header[4];
    if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) return false;
    // Lowest byte first: 2C 01 00 00 gives 44 + 256 = 300. The top byte is cast because shifting
    // it as an int could run into the sign bit.
    const uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    // Checked before the buffer is allocated, so an announced length cannot demand more than
    // kMaxFrame. The body of a refused frame stays unread.
    if (length > kMaxFrame) return false;
    QByteArray bytes(static_cast<int>(length), '\0');
    if (!readExactly(fd, bytes.data(), length)) return false;
    const int nul = bytes.indexOf('\0');
    if (nul >= 0) bytes.truncate(nul);
    text = bytes;
    return true;
}

void ExtensionMsg::setFromJson(const QByteArray& text) {
    m_kind.clear();
    m_parameters.clear();
    const QJsonDocument document = QJsonDocument::fromJson(text);
    const QJsonObject object = document.object();
    // Text that does not parse, or holds an array, also ends up here as an empty object; begin()
    // must not be read then.
    if (object.isEmpty()) return;
    // QJsonObject keeps its keys in ascending order.
    m_kind = object.begin().key();
    // A value that is not an object leaves the kind set and the parameters empty.
    m_parameters = object.begin().value().toObject().toVariantMap();
}

void ExtensionMsg::getMessage() {
    QByteArray text;
    if (readFrame(STDIN_FILENO, text))
        setFromJson(text);
    else
        setFromJson(QByteArray());
}

QString ExtensionMsg::toString() const {
    return QString::fromUtf8(QJsonDocument(QJsonObject{{m_kind, m_value}}).toJson(QJsonDocument::Compact));
}

void ExtensionMsg::sendMessage() {
    const QByteArray bytes = toString().toUtf8();
    // Counts UTF-8 bytes, not characters: the header must match what is written after it.
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    const char header[4] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8 & 0xff),
                            static_cast<char>(length >> 16 & 0xff), static_cast<char>(length >> 24 & 0xff)};
    // Raw writes: nothing sits in a buffer when the process ends.
    if (writeAll(STDOUT_FILENO, header, sizeof header)) writeAll(STDOUT_FILENO, bytes.constData(), bytes.size());
}

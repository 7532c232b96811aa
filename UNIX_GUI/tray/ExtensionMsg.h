#pragma once
// One native-messaging message of the browser extension: a frame is a
// 4-byte little-endian length and that many bytes of UTF-8 JSON. An
// incoming object's first key (in key order) is the request kind, its
// value the parameter object; an outgoing message is {kind: value}.
// Frames above kMaxFrame bytes and frames cut short are refused at once:
// the message then stays empty (no kind, no parameters).
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <cstdint>

class ExtensionMsg : public QObject {
public:
    static const uint32_t kMaxFrame = 1024 * 1024;

    ExtensionMsg() = default;
    ExtensionMsg(QString kind, QString value) : m_kind(std::move(kind)), m_value(std::move(value)) {}
    ~ExtensionMsg() override = default;

    // Reads one frame from the standard input.
    void getMessage();
    QString toString() const;
    // Writes the frame to the standard output and flushes it.
    void sendMessage();

    // The frame's text, up to its first NUL byte; false when the input ended
    // early or announced more than kMaxFrame bytes.
    static bool readFrame(int fd, QByteArray& text);
    // Takes kind and parameters from a frame's text; anything but an object
    // with a first key leaves them empty.
    void setFromJson(const QByteArray& text);

    const QString& kind() const { return m_kind; }
    QString parameter(const QString& name) const { return m_parameters.value(name).toString(); }

private:
    QString m_kind;
    QString m_value;
    QMap<QString, QVariant> m_parameters;
};

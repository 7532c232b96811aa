#pragma once
// One file-change event of the synced folders, or the summary of several:
// the first event's path and file name with the summed counters. Also
// carries a plain text. A value record; whoever holds it owns it.
#include <QObject>
#include <QString>

class NotificationArgument : public QObject {
    Q_OBJECT
public:
    NotificationArgument() = default;

    void set(const QString& path, const QString& fileName, int added, int updated, int deleted, int newFolderShared,
             int secondsElapsed);
    void set(const QString& text) { m_text = text; }
    void set(const NotificationArgument* other);
    // Adds the other record's counters; the texts stay this record's.
    void add(const NotificationArgument* other);
    int changes() const { return m_added + m_updated + m_deleted + m_newFolderShared; }

    QString m_text;
    QString m_path;
    QString m_fileName;
    int m_added = 0;
    int m_updated = 0;
    int m_deleted = 0;
    int m_newFolderShared = 0;
    int m_secondsElapsed = 0;
};

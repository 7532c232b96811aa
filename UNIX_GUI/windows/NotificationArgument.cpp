/*
 * Fills, copies and sums event records. Summing a series means copying the first record with set
 * and then calling add for the others.
 */
#include "UNIX_GUI/windows/NotificationArgument.h"

void NotificationArgument::set(const QString& path, const QString& fileName, int added, int updated, int deleted,
                               int newFolderShared, int secondsElapsed) {
    m_path = path;
    m_fileName = fileName;
    m_added = added;
    m_updated = updated;
    m_deleted = deleted;
    m_newFolderShared = newFolderShared;
    m_secondsElapsed = secondsElapsed;
}

void NotificationArgument::set(const NotificationArgument* other) {
    // The overload called next leaves m_text alone, so the text is copied separately.
    m_text = other->m_text;
    set(other->m_path, other->m_fileName, other->m_added, other->m_updated, other->m_deleted,
        other->m_newFolderShared, other->m_secondsElapsed);
}

// The other record must not be null; 2 added files plus 3 give 5.
void NotificationArgument::add(const NotificationArgument* other) {
    m_added += other->m_added;
    m_updated += other->m_updated;
    m_deleted += other->m_deleted;
    m_newFolderShared += other->m_newFolderShared;
    m_secondsElapsed += other->m_secondsElapsed;
}

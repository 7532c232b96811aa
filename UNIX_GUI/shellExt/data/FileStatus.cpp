/*
 * Holds a snapshot of one path's sync state, stamped with the uptime at its creation so that its
 * age can be told later, and maps error id strings to error types.
 */
#include "UNIX_GUI/shellExt/data/FileStatus.h"

#include "common/Uptime.h"

#include <QFileInfo>

// The disk is asked once, here, through the member path, as path_ has been moved from by then;
// path must therefore stay declared before isDir.
FileStatus::FileStatus(QString path_, QString status_, bool readOnly_, bool rootFolder_, bool invitationsAllowed_,
                       bool collaborationAllowed_, bool underCumulo_, E_SyncErrorType syncErrorType_)
    : path(std::move(path_)),
      isDir(QFileInfo(path).isDir()),
      status(std::move(status_)),
      readOnly(readOnly_),
      rootFolder(rootFolder_),
      invitationsAllowed(invitationsAllowed_),
      collaborationAllowed(collaborationAllowed_),
      underCumulo(underCumulo_),
      creationTime(rs_uptime_ms()),
      syncErrorType(syncErrorType_) {}

// QObject cannot be copied, so the copy starts with a new one, without parent or connections. It
// takes over creationTime, so its age counts on from the original's.
FileStatus::FileStatus(const FileStatus& other)
    : QObject(),
      path(other.path),
      isDir(other.isDir),
      status(other.status),
      readOnly(other.readOnly),
      rootFolder(other.rootFolder),
      invitationsAllowed(other.invitationsAllowed),
      collaborationAllowed(other.collaborationAllowed),
      underCumulo(other.underCumulo),
      creationTime(other.creationTime),
      syncErrorType(other.syncErrorType) {}

// Whole seconds, rounded down: 2999 ms give 2.
unsigned FileStatus::ageSeconds() const { return (rs_uptime_ms() - creationTime) / 1000u; }

// The match is exact and case-sensitive; an empty or unlisted id gives SYNC_ERROR_NONE.
E_SyncErrorType FileStatus::syncErrorTypeFromId(const QString& errorId) {
    if (errorId == QLatin1String("OutOfQuota")) return SYNC_ERROR_OUT_OF_QUOTA;
    if (errorId == QLatin1String("FailedFilesInReadOnlyFolder")) return SYNC_ERROR_READ_ONLY;
    if (errorId == QLatin1String("RejectedByPolicy")) return SYNC_ERROR_REJECTED_BY_POLICY;
    return SYNC_ERROR_NONE;
}

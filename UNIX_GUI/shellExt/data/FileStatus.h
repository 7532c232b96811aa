#pragma once
// The overlay state of one native path as the agent gave it, with the
// synced folder's rights. Its age is counted on the monotonic clock (the
// process's clock source), so setting the wall clock changes no age.
#include <QObject>
#include <QString>

// Why a file failed to sync; the answer's "errorID" names it.
enum E_SyncErrorType : int {
    SYNC_ERROR_REJECTED_BY_POLICY = 0,
    SYNC_ERROR_READ_ONLY = 1,
    SYNC_ERROR_OUT_OF_QUOTA = 2,
    SYNC_ERROR_NONE = 3,
};

class FileStatus : public QObject {
    Q_OBJECT
public:
    FileStatus(QString path, QString status, bool readOnly, bool rootFolder, bool invitationsAllowed,
               bool collaborationAllowed, bool underCumulo, E_SyncErrorType syncErrorType);
    FileStatus(const FileStatus& other);
    FileStatus& operator=(const FileStatus&) = delete;

    // Whole seconds since the record was made.
    unsigned ageSeconds() const;
    // The "errorID" of a sync error; SYNC_ERROR_NONE for any other.
    static E_SyncErrorType syncErrorTypeFromId(const QString& errorId);

    QString path;
    bool isDir;
    QString status;
    bool readOnly;
    bool rootFolder;
    bool invitationsAllowed;
    bool collaborationAllowed;
    bool underCumulo;
    unsigned creationTime;  // monotonic milliseconds; wraps, so only differences count
    E_SyncErrorType syncErrorType;
};

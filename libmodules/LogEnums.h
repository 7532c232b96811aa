#pragma once
// Ordinals of the schema enumerations the event log stores and the record
// builders write. Their option texts live in the configuration schema and
// are reached through enumString / enumOrdinal.
using E_LogSourceType = int;
using E_LogTopic = int;
using E_LogSeverity = int;
using E_BackupFileStatus = int;
using E_GenericRC = int;
using E_ExecutionMode = int;
using E_SyncMode = int;
using E_RepliType = int;
using E_CloudSyncDirection = int;
using E_ChangeAction = int;
using E_ActionResult = int;

// Result codes of a run ("GenericRC"); the scheduler counts success and
// warnings (a cancelled run, or skipped items) as a normal end.
enum : E_GenericRC { RC_SUCCESS = 0, RC_FAILURE = 1, RC_RETRYABLE = 2, RC_WARNINGS = 3, RC_STOPPED = 4 };

// What happened to one file of a run ("BackupFileStatus").
enum : E_BackupFileStatus {
    FILE_STATUS_DELETED = 0,
    FILE_STATUS_MODIFIED = 1,
    FILE_STATUS_NEW = 2,
    FILE_STATUS_FAILED = 3,
};

// The kind of cloud run a log record describes ("SyncMode").
enum : E_SyncMode { SYNC_MODE_BACKUP = 0, SYNC_MODE_RESTORE = 1 };

// Source types the daemon itself logs under.
enum : E_LogSourceType { LOG_SOURCE_IMPLICIT = 1, LOG_SOURCE_AGENT = 2 };

// Codes of the trace lines copied into the log, and of the queue overflow.
enum : int {
    LOG_CODE_ERROR = 10001,
    LOG_CODE_WARNING = 10002,
    LOG_CODE_INFO = 10003,
    LOG_CODE_DEBUG = 10004,
    LOG_CODE_DROPPED = 30005,
};

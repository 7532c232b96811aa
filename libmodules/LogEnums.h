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

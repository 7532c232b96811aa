#pragma once
// Record builders of the generic, trace, audit, sync-listener and device codes: one function per
// log class of the same name, taking its fields' values in the schema's order and then the entry's
// user name; names and mandatory flags come from the schema class. An empty mandatory
// field writes code 30005 instead; an enumeration ordinal unknown to the schema throws DBException
// and writes nothing. Stateless; any thread.
#include "common/IPAddress.h"
#include "common/tBaseTimeDate.h"
#include "libmodules/LogEnums.h"

#include <string>

void LogErrorLog(const std::string& details, const std::string& userName);
void LogWarningLog(const std::string& details, const std::string& userName);
void LogInfoLog(const std::string& details, const std::string& userName);
void LogDebugLog(const std::string& details, const std::string& userName);
void LogKernelLog(const std::string& details, const std::string& userName);
void LogPopulateFolderFailed(const std::string& Details, const std::string& userName);
void LogAuditLog(const std::string& Setting, E_ChangeAction Action, const std::string& Name,
                 const std::string& userName);
void LogLogVolumeNotReady(const std::string& configuredVolume, const std::string& userName);
void LogLogDBReset(const std::string& userName);
void LogAutoShareCreationFailed(const std::string& share, const std::string& reason,
                                const std::string& userName);
void LogUPSDeviceAttached(const std::string& model, const std::string& userName);
void LogUPSDeviceDetached(const std::string& model, const std::string& userName);
void LogUPSDeviceOnACPower(const std::string& model, const std::string& userName);
void LogUPSDeviceOnBattery(const std::string& model, const std::string& userName);
void LogUPSDeviceLowBattery(const std::string& model, const std::string& userName);
void LogUPSDeviceShutDown(const std::string& model, const std::string& userName);
void LogDeepAuditLog(const std::string& Section, E_ChangeAction Action, E_ActionResult ActionResult,
                     const std::string& FailureReason, const std::string& Uri,
                     const std::string& SessionID, const std::string& details,
                     const std::string& userName);
void LogSyncLinuxMaxUserWatchesExceeded(const std::string& details, const std::string& userName);
void LogSyncListenerOverflow(const std::string& details, const std::string& userName);
void LogSyncLinuxAddWatchFailed(const std::string& details, const std::string& userName);
void LogSendKeepAliveError(const std::string& details, const std::string& userName);
void LogStartSelfScanVerification(const std::string& userName);
void LogFinishSelfScanVerification(const std::string& details, const std::string& userName);
void LogUnplannedEvent(const std::string& details, const std::string& userName);
void LogError(const std::string& details, const std::string& userName);
void LogWarning(const std::string& details, const std::string& userName);
void LogNotice(const std::string& details, const std::string& userName);
void LogInfo(const std::string& details, const std::string& userName);
void LogLogDropped(const std::string& Class, const std::string& Field, const std::string& userName);

/*
 * Maps general-purpose events, from trace lines and audit entries to UPS and sync-listener
 * notices, onto log classes by handing writeLogRecord a class name, the user name and the field
 * values. Most functions carry a single text, so the class name is what tells their records apart.
 * Callers pass the user name last, but it moves ahead of the fields here. No state is shared
 * between the calls, and none depends on another having run first.
 */
#include "libmodules/LogFuncs_common.h"

#include "libmodules/LogRecordBuilder.h"

void LogErrorLog(const std::string& details, const std::string& userName) {
    // ErrorLog is a different class from the Error class that LogError writes; the warning and
    // info functions come in the same kind of pair, so the two sets are not interchangeable.
    writeLogRecord("ErrorLog", userName, details);
}

void LogWarningLog(const std::string& details, const std::string& userName) {
    writeLogRecord("WarningLog", userName, details);
}

void LogInfoLog(const std::string& details, const std::string& userName) {
    writeLogRecord("InfoLog", userName, details);
}

void LogDebugLog(const std::string& details, const std::string& userName) {
    writeLogRecord("DebugLog", userName, details);
}

void LogKernelLog(const std::string& details, const std::string& userName) {
    writeLogRecord("KernelLog", userName, details);
}

void LogPopulateFolderFailed(const std::string& Details, const std::string& userName) {
    writeLogRecord("PopulateFolderFailed", userName, Details);
}

void LogAuditLog(const std::string& Setting, E_ChangeAction Action, const std::string& Name,
                 const std::string& userName) {
    // Action is a plain int at this point, so an out-of-range number compiles and is first noticed
    // when the ordinal is looked up in the schema.
    writeLogRecord("AuditLog", userName, Setting, Action, Name);
}

void LogLogVolumeNotReady(const std::string& configuredVolume, const std::string& userName) {
    // The doubled Log in the function name is the common prefix followed by a class name that
    // itself begins with Log; the string here carries that prefix once.
    writeLogRecord("LogVolumeNotReady", userName, configuredVolume);
}

void LogLogDBReset(const std::string& userName) {
    writeLogRecord("LogDBReset", userName);
}

void LogAutoShareCreationFailed(const std::string& share, const std::string& reason,
                                const std::string& userName) {
    writeLogRecord("AutoShareCreationFailed", userName, share, reason);
}

void LogUPSDeviceAttached(const std::string& model, const std::string& userName) {
    // The model is the one field of the six UPS classes used here, so the event itself, such as
    // attached or on battery, is recorded through the class name alone.
    writeLogRecord("UPSDeviceAttached", userName, model);
}

void LogUPSDeviceDetached(const std::string& model, const std::string& userName) {
    writeLogRecord("UPSDeviceDetached", userName, model);
}

void LogUPSDeviceOnACPower(const std::string& model, const std::string& userName) {
    writeLogRecord("UPSDeviceOnACPower", userName, model);
}

void LogUPSDeviceOnBattery(const std::string& model, const std::string& userName) {
    writeLogRecord("UPSDeviceOnBattery", userName, model);
}

void LogUPSDeviceLowBattery(const std::string& model, const std::string& userName) {
    writeLogRecord("UPSDeviceLowBattery", userName, model);
}

void LogUPSDeviceShutDown(const std::string& model, const std::string& userName) {
    writeLogRecord("UPSDeviceShutDown", userName, model);
}

void LogDeepAuditLog(const std::string& Section, E_ChangeAction Action, E_ActionResult ActionResult,
                     const std::string& FailureReason, const std::string& Uri,
                     const std::string& SessionID, const std::string& details,
                     const std::string& userName) {
    // Seven values are passed. Action and ActionResult are both int aliases and the other five are
    // strings, so a swap within either group would compile. FailureReason is forwarded even when
    // empty; whether that is acceptable depends on its mandatory flag in the schema class.
    writeLogRecord("DeepAuditLog", userName, Section, Action, ActionResult, FailureReason, Uri,
                   SessionID, details);
}

void LogSyncLinuxMaxUserWatchesExceeded(const std::string& details, const std::string& userName) {
    writeLogRecord("SyncLinuxMaxUserWatchesExceeded", userName, details);
}

void LogSyncListenerOverflow(const std::string& details, const std::string& userName) {
    writeLogRecord("SyncListenerOverflow", userName, details);
}

void LogSyncLinuxAddWatchFailed(const std::string& details, const std::string& userName) {
    writeLogRecord("SyncLinuxAddWatchFailed", userName, details);
}

void LogSendKeepAliveError(const std::string& details, const std::string& userName) {
    writeLogRecord("SendKeepAliveError", userName, details);
}

void LogStartSelfScanVerification(const std::string& userName) {
    // The start record carries no field values, whereas its finish counterpart passes a details
    // text.
    writeLogRecord("StartSelfScanVerification", userName);
}

void LogFinishSelfScanVerification(const std::string& details, const std::string& userName) {
    writeLogRecord("FinishSelfScanVerification", userName, details);
}

void LogUnplannedEvent(const std::string& details, const std::string& userName) {
    writeLogRecord("UnplannedEvent", userName, details);
}

void LogError(const std::string& details, const std::string& userName) {
    writeLogRecord("Error", userName, details);
}

void LogWarning(const std::string& details, const std::string& userName) {
    writeLogRecord("Warning", userName, details);
}

void LogNotice(const std::string& details, const std::string& userName) {
    writeLogRecord("Notice", userName, details);
}

void LogInfo(const std::string& details, const std::string& userName) {
    writeLogRecord("Info", userName, details);
}

void LogLogDropped(const std::string& Class, const std::string& Field,
                   const std::string& userName) {
    // Class comes before Field, the same pair and order that LogDetailsBuilder::write hands to
    // droppedRecordDetails.
    writeLogRecord("LogDropped", userName, Class, Field);
}

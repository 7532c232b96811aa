#include "libmodules/LogFuncs_common.h"

#include "libmodules/LogDetailsBuilder.h"

void LogErrorLog(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(10001, "ErrorLog").text("details", details).write(userName);
}

void LogWarningLog(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(10002, "WarningLog").text("details", details).write(userName);
}

void LogInfoLog(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(10003, "InfoLog").text("details", details).write(userName);
}

void LogDebugLog(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(10004, "DebugLog").text("details", details).write(userName);
}

void LogKernelLog(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(10005, "KernelLog").text("details", details).write(userName);
}

void LogPopulateFolderFailed(const std::string& Details, const std::string& userName) {
    LogDetailsBuilder(10006, "PopulateFolderFailed").text("Details", Details).write(userName);
}

void LogAuditLog(const std::string& Setting, E_ChangeAction Action, const std::string& Name,
                 const std::string& userName) {
    LogDetailsBuilder(20011, "AuditLog")
        .text("Setting", Setting)
        .enumeration("Action", "ChangeAction", Action)
        .text("Name", Name, false)
        .write(userName);
}

void LogLogVolumeNotReady(const std::string& configuredVolume, const std::string& userName) {
    LogDetailsBuilder(20046, "LogVolumeNotReady")
        .text("configuredVolume", configuredVolume)
        .write(userName);
}

void LogLogDBReset(const std::string& userName) {
    LogDetailsBuilder(20069, "LogDBReset").write(userName);
}

void LogAutoShareCreationFailed(const std::string& share, const std::string& reason,
                                const std::string& userName) {
    LogDetailsBuilder(20099, "AutoShareCreationFailed")
        .text("share", share)
        .text("reason", reason)
        .write(userName);
}

void LogUPSDeviceAttached(const std::string& model, const std::string& userName) {
    LogDetailsBuilder(20110, "UPSDeviceAttached").text("model", model).write(userName);
}

void LogUPSDeviceDetached(const std::string& model, const std::string& userName) {
    LogDetailsBuilder(20111, "UPSDeviceDetached").text("model", model).write(userName);
}

void LogUPSDeviceOnACPower(const std::string& model, const std::string& userName) {
    LogDetailsBuilder(20112, "UPSDeviceOnACPower").text("model", model).write(userName);
}

void LogUPSDeviceOnBattery(const std::string& model, const std::string& userName) {
    LogDetailsBuilder(20113, "UPSDeviceOnBattery").text("model", model).write(userName);
}

void LogUPSDeviceLowBattery(const std::string& model, const std::string& userName) {
    LogDetailsBuilder(20114, "UPSDeviceLowBattery").text("model", model).write(userName);
}

void LogUPSDeviceShutDown(const std::string& model, const std::string& userName) {
    LogDetailsBuilder(20115, "UPSDeviceShutDown").text("model", model).write(userName);
}

void LogDeepAuditLog(const std::string& Section, E_ChangeAction Action, E_ActionResult ActionResult,
                     const std::string& FailureReason, const std::string& Uri,
                     const std::string& SessionID, const std::string& details,
                     const std::string& userName) {
    LogDetailsBuilder(20180, "DeepAuditLog")
        .text("Section", Section)
        .enumeration("Action", "ChangeAction", Action)
        .enumeration("ActionResult", "ActionResult", ActionResult)
        .text("FailureReason", FailureReason, false)
        .text("Uri", Uri, false)
        .text("SessionID", SessionID, false)
        .text("details", details, false)
        .write(userName);
}

void LogSyncLinuxMaxUserWatchesExceeded(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(29000, "SyncLinuxMaxUserWatchesExceeded")
        .text("details", details)
        .write(userName);
}

void LogSyncListenerOverflow(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(29001, "SyncListenerOverflow").text("details", details).write(userName);
}

void LogSyncLinuxAddWatchFailed(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(29002, "SyncLinuxAddWatchFailed").text("details", details).write(userName);
}

void LogSendKeepAliveError(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(29003, "SendKeepAliveError").text("details", details).write(userName);
}

void LogStartSelfScanVerification(const std::string& userName) {
    LogDetailsBuilder(29004, "StartSelfScanVerification").write(userName);
}

void LogFinishSelfScanVerification(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(29005, "FinishSelfScanVerification").text("details", details).write(userName);
}

void LogUnplannedEvent(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(29204, "UnplannedEvent").text("details", details).write(userName);
}

void LogError(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(30001, "Error").text("details", details).write(userName);
}

void LogWarning(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(30002, "Warning").text("details", details).write(userName);
}

void LogNotice(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(30003, "Notice").text("details", details).write(userName);
}

void LogInfo(const std::string& details, const std::string& userName) {
    LogDetailsBuilder(30004, "Info").text("details", details).write(userName);
}

void LogLogDropped(const std::string& Class, const std::string& Field,
                   const std::string& userName) {
    LogDetailsBuilder(30005, "LogDropped")
        .text("Class", Class, false)
        .text("Field", Field, false)
        .write(userName);
}

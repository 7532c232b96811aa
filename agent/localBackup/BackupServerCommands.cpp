/*
 * Builds the three user-defined commands as data sets, turns them into XML and posts them through
 * the NAS module. The builders and body send nothing themselves, so a command can be made and
 * looked at without a link. The start and end messages go through one helper with no response
 * channel, while the status request passes on the caller's channel and returns the request.
 */
#include "agent/localBackup/BackupServerCommands.h"

#include "agent/serverAttach/NASModule.h"
#include "db/NASSession.h"

const char* const BackupServerCommands::kCommandPath = "/config/cbck/clientscmd";

namespace {

constexpr int kUserDefined = 1;

// Without a channel the module takes the answer as its own.
void send(DataSet command) {
    NASMODULE_sendRequest(AAPI_POST, BackupServerCommands::kCommandPath, BackupServerCommands::body(command), nullptr);
}

}  // namespace

DataSet BackupServerCommands::markStart(const std::string& backupType) {
    DataSet param(DataSet::OBJ);
    param.setAttribute("backupType", DataSet(backupType.c_str()));
    return NASSession::generateCmdDS("markStart", param, kUserDefined);
}

DataSet BackupServerCommands::markEnd(const EndParam& end) {
    DataSet param(DataSet::OBJ, "CbckEndParam");
    param.setAttribute("backupType", DataSet(end.backupType.c_str()));
    param.setAttribute("resultCode", DataSet(end.resultCode.c_str()));
    param.setAttribute("resultMsg", DataSet(end.resultMsg.c_str()));
    // The counters are cast to long long to fix the type DataSet is built from, since int64_t is
    // plain long on some platforms.
    param.setAttribute("totalFiles", DataSet(static_cast<long long>(end.totalFiles)));
    param.setAttribute("totalSize", DataSet(static_cast<long long>(end.totalSize)));
    param.setAttribute("transferredFiles", DataSet(static_cast<long long>(end.transferredFiles)));
    param.setAttribute("transferredSize", DataSet(static_cast<long long>(end.transferredSize)));
    // A "baremetal" end carries no resultDisplayMsg attribute, even when the field is filled.
    if (end.backupType == "files") param.setAttribute("resultDisplayMsg", DataSet(end.resultDisplayMsg.c_str()));
    return NASSession::generateCmdDS("markEnd", param, kUserDefined);
}

DataSet BackupServerCommands::getPersStatus() {
    // The command has no parameters, so the null data set takes their place.
    return NASSession::generateCmdDS("getPersStatus", DataSet::NullDataSet, kUserDefined);
}

std::string BackupServerCommands::body(DataSet command) { return DataSet::toXML(command, false, false); }

void BackupServerCommands::sendMarkStart(const std::string& backupType) { send(markStart(backupType)); }

void BackupServerCommands::sendMarkEnd(const EndParam& end) { send(markEnd(end)); }

AAPIRequest* BackupServerCommands::requestPersStatus(AAPIBufferedResponseChannel* channel) {
    return NASMODULE_sendRequest(AAPI_POST, kCommandPath, body(getPersStatus()), channel);
}

/*
 * Holds compile-time data only: a class name and an array of rows that tie a command name to a
 * permission and a way of answering. The name is the sole link to the handlers in
 * CloudSync::executeOngoing, so row and handler must be spelled alike. A name that is dispatched
 * without a handler ends in an exception.
 */
#pragma once
// The commands of the configuration class "CloudSyncSettings" that the sync
// engine answers, in the order it registers them: who may run each, and
// whether execute answers it at once (every other one is answered only
// through executeOngoing). One table for the registration, the removal and
// the command dispatch.
#include "db/CommandListener.h"

#include <array>

struct CloudSyncCommand {
    const char* name;
    // Not the whole check: public commands such as getFilesFromDB and getFileSyncedList still test
    // the session's access to the path.
    eCmdPermType permType;
    // Must agree with the names CloudSync::execute tests for; a row set to true without a branch
    // there would get the null data set as its answer.
    bool synchronous;
};

inline constexpr const char* CLOUD_SYNC_COMMAND_CLASS = "CloudSyncSettings";

// The count has to change with the rows: too many do not compile, but too few do, and leave
// trailing rows whose name is a null pointer.
inline constexpr std::array<CloudSyncCommand, 43> CLOUD_SYNC_COMMANDS = {{
    {"getFileSynced", CMD_PERM_PUBLIC, true},
    {"getFileSyncedList", CMD_PERM_PUBLIC, false},
    {"getFoldersList", CMD_PERM_PUBLIC, false},
    {"getTemplateFoldersList", CMD_PERM_PUBLIC, false},
    {"setFoldersList", CMD_PERM_CHANGE, false},
    {"getCloudSyncParams", CMD_PERM_PUBLIC, true},
    {"isInCloudSync", CMD_PERM_PUBLIC, false},
    {"addToCloudSync", CMD_PERM_CHANGE, false},
    {"addSpecialFolderToCloudSync", CMD_PERM_CHANGE, false},
    {"showKnowledge", CMD_PERM_PUBLIC, false},
    {"getUpdatedFolders", CMD_PERM_PUBLIC, false},
    {"getSyncedFoldersList", CMD_PERM_PUBLIC, true},
    {"getNotSyncedFoldersList", CMD_PERM_PUBLIC, false},
    {"startSyncingFolder", CMD_PERM_CHANGE, false},
    {"getSyncedFolder", CMD_PERM_PUBLIC, false},
    {"makeNewLocalFolder", CMD_PERM_CHANGE, false},
    {"removeFolderFromCloud", CMD_PERM_CHANGE, false},
    {"getCumuloUrl", CMD_PERM_PUBLIC, false},
    {"getCumuloInviteUrl", CMD_PERM_PUBLIC, false},
    {"getCumuloCollaborationUrl", CMD_PERM_PUBLIC, false},
    {"excludeFolder", CMD_PERM_CHANGE, false},
    {"includeFolder", CMD_PERM_CHANGE, false},
    {"copyLink", CMD_PERM_CHANGE, false},
    {"getCopyLinkDefaults", CMD_PERM_PUBLIC, false},
    {"getSyncFailedFiles", CMD_PERM_PUBLIC, false},
    {"revertFromCloud", CMD_PERM_CHANGE, false},
    {"revertFromCloudAll", CMD_PERM_CHANGE, false},
    {"fixNotSyncedFiles", CMD_PERM_CHANGE, false},
    {"getFilesFromDB", CMD_PERM_PUBLIC, false},
    {"getCloudSyncStatus", CMD_PERM_PUBLIC, false},
    {"getCloudSyncFolderStatus", CMD_PERM_PUBLIC, false},
    {"sendExceptionRequest", CMD_PERM_CHANGE, false},
    {"restartSyncingFolder", CMD_PERM_CHANGE, false},
    {"deleteCloudSyncDB", CMD_PERM_CHANGE, false},
    {"removeConflictFilesFromFolder", CMD_PERM_CHANGE, false},
    {"removeConflictFilesFromAllFolders", CMD_PERM_CHANGE, false},
    {"runEvictor", CMD_PERM_CHANGE, false},
    {"forceExecuteEvictor", CMD_PERM_CHANGE, false},
    {"traceCounters", CMD_PERM_CHANGE, false},
    {"stopCountersTrace", CMD_PERM_CHANGE, false},
    {"verifyCounterFromTrace", CMD_PERM_CHANGE, false},
    {"markFolderForScan", CMD_PERM_CHANGE, false},
    {"checkPopulateFolders", CMD_PERM_CHANGE, false},
}};

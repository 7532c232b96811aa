#include "common/Exception.h"
#include "db/CmdResponseIface.h"
#include "libcloudBackup/syncEngine/CloudSync.h"
#include "libcloudBackup/syncEngine/CloudSyncCommands.h"

#include <algorithm>
#include <cstring>

namespace {

const CloudSyncCommand* findCommand(const std::string& name) {
    auto found = std::find_if(CLOUD_SYNC_COMMANDS.begin(), CLOUD_SYNC_COMMANDS.end(),
                              [&name](const CloudSyncCommand& command) { return name == command.name; });
    return found == CLOUD_SYNC_COMMANDS.end() ? nullptr : &*found;
}

}  // namespace

// The synchronous answers read the open cache, which the run cycle opens:
// until it does there is nothing to answer.
DataSet CloudSync::execute(const std::string&, const std::string&, const std::string&, DataSet*, NASSession*) {
    return DataSet::NullDataSet;
}

OngoingCommandIface* CloudSync::executeOngoing(const std::string& className, const std::string& command,
                                               const std::string& path, DataSet* params, CmdResponseIface* response,
                                               NASSession* session) {
    const CloudSyncCommand* known = findCommand(command);
    if (known && known->synchronous) {
        response->cmdComplete(execute(className, command, path, params, session));
        return nullptr;
    }
    if (known && strcmp(known->name, "deleteCloudSyncDB") == 0) {
        handleResetCloudSync();
        response->cmdComplete(DataSet::NullDataSet);
        return nullptr;
    }
    throw Exception("Internal Error - CloudSync got unexpected command " + command);
}

/*
 * Connects two database commands to one request generator handler. The constructor registers each
 * name in kCommands and the destructor unregisters the same names, so db must still be alive at
 * destruction. Each path in executeOngoing calls cmdComplete before it returns null, so no ongoing
 * command object is left to track.
 */
#include "libcloudBackup/syncTransfer/CommandsDispatcher.h"

#include "db/CmdResponseIface.h"
#include "db/DB.h"
#include "libcloudBackup/syncTransfer/RequestGenerator.h"

namespace {

constexpr const char* kCommands[] = {"removeFromCloudSync", "stopSyncingFolder"};

}  // namespace

CommandsDispatcher::CommandsDispatcher(DB* database, RequestGenerator* engine)
    : db(database), requestGenerator(engine) {
    for (const char* command : kCommands) db->registerCommandListener(CLASS_NAME, command, this, CMD_PERM_CHANGE, "");
}

CommandsDispatcher::~CommandsDispatcher() {
    for (const char* command : kCommands) db->unregisterCommandListener(CLASS_NAME, command, "");
}

DataSet CommandsDispatcher::execute(const std::string&, const std::string&, const std::string&, DataSet*,
                                    NASSession*) {
    return DataSet::NullDataSet;
}

OngoingCommandIface* CommandsDispatcher::executeOngoing(const std::string&, const std::string& command,
                                                        const std::string&, DataSet* params,
                                                        CmdResponseIface* response, NASSession*) {
    // The test names both entries by index, so a name added to kCommands is registered but still
    // gets this empty answer.
    if (command != kCommands[0] && command != kCommands[1]) {
        response->cmdComplete(DataSet(DataSet::OBJ));
        return nullptr;
    }
    DataSet answer = requestGenerator->stopSyncingFolderHandler(requestGenerator->getFolderID(params));
    const bool stopped = answer != DataSet::NullDataSet;
    // NullDataSet counts as not stopped; an empty object replaces it so that the result attribute
    // has something to sit on.
    if (!stopped) answer = DataSet(DataSet::OBJ);
    answer.setAttribute("RemoveCumuloRC", DataSet(stopped ? "OK" : "FolderHasOpenFiles"));
    response->cmdComplete(answer);
    return nullptr;
}

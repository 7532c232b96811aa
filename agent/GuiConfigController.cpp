/*
 * Gives user interfaces command access to a part of the configuration. The read commands query the
 * database directly; the write commands go through setInTransaction and answer with the parameters
 * they were given. A language change travels the other way: the database calls apply, which turns
 * it into a server event carrying the new value.
 */
#include "agent/GuiConfigController.h"

#include "agent/AgentDefs.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "libagent/ServerEvent.h"

namespace {

const char* const kClass = "GuiSettings";
const char* const kCommands[] = {"getGuiCloudSyncSettings", "setGuiCloudSyncSettings",
                                 "getAgentCloudSyncSettings", "setAgentCloudSyncSettings"};
const char* const kCloudSyncPath = "/config/cloudsync";
const char* const kThrottlingPath = "/config/cloudsync/syncThrottlingTopic";
const char* const kStubsPath = "/config/agent/stubs";

}  // namespace

GuiConfigController::GuiConfigController(DB* db) : mDB(db) {
    mDB->registerListener(LANGUAGE_DB_PATH, *this, false);
    for (const char* command : kCommands)
        mDB->registerCommandListener(kClass, command, this, CMD_PERM_CHANGE, "");
}

GuiConfigController::~GuiConfigController() {
    mDB->unregisterListener(LANGUAGE_DB_PATH, *this, false);
    for (const char* command : kCommands) mDB->unregisterCommandListener(kClass, command, "");
}

void GuiConfigController::apply(DB*, DBTransaction*, const std::string& path, DataSet data) {
    if (path != LANGUAGE_DB_PATH) return;
    ServerEvent("languageChanged")(data);
}

DataSet GuiConfigController::execute(const std::string&, const std::string& command,
                                     const std::string&, DataSet* params, NASSession* session) {
    if (command == "getGuiCloudSyncSettings") return mDB->get(kCloudSyncPath, nullptr, true, false);
    if (command == "setGuiCloudSyncSettings") {
        // The caller's session goes along with the transaction, so that listeners can judge the
        // change by its permission, as AgentStatus::verify does. params must not be null for the
        // write commands.
        setInTransaction({{kCloudSyncPath, *params}}, session);
        return *params;
    }
    if (command == "getAgentCloudSyncSettings") {
        DataSet answer(DataSet::OBJ, "SetAgentCloudSyncSettingsParam");
        DataSet throttling = mDB->get(kThrottlingPath, nullptr, true, false);
        DataSet stubs = mDB->get(kStubsPath, nullptr, true, false);
        // A value that is not set is left out of the answer instead of being sent as null.
        if (throttling != DataSet::NullDataSet) answer.set("syncThrottlingTopic", throttling);
        if (stubs != DataSet::NullDataSet) answer.set("stubs", stubs);
        return answer;
    }
    if (command == "setAgentCloudSyncSettings") {
        // Both values share one transaction, so they are committed together or not at all.
        setInTransaction({{kThrottlingPath, params->get("syncThrottlingTopic")},
                          {kStubsPath, params->get("stubs")}},
                         nullptr);
        return *params;
    }
    return DataSet::NullDataSet;
}

void GuiConfigController::setInTransaction(
    const std::vector<std::pair<std::string, DataSet>>& changes, NASSession* session) {
    std::unique_ptr<DBTransaction> tx = mDB->startTransaction("");
    tx->session = session;
    try {
        for (const auto& change : changes) mDB->set(change.first, change.second, tx.get(), true, false);
        if (mDB->commit(tx.get())) return;
        // A commit that returns false joins the path of a set that throws. The handler below
        // builds a new Exception from the message and full text, so callers get that one type even
        // where a class derived from it was raised.
        throw Exception(tx->error);
    } catch (const Exception& e) {
        throw Exception(e.getMessage(), e.getFullText());
    }
}

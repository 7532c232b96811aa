/*
 * Fills in a missing host name and announces proxy changes as a listener on two configuration
 * paths. canonize() completes the device configuration inside the running transaction, while
 * apply() reacts to the proxy path alone and sends an event without the settings themselves. The
 * constructor registers for both paths and the destructor unregisters, so the database must
 * outlive terminate().
 */
#include "agent/AgentConfig.h"

#include "common/StringUtils.h"
#include "db/DB.h"
#include "libagent/ServerEvent.h"

namespace {
const char* const DEVICE_CONFIG_DB_PATH = "/config/device";
const char* const AGENT_PROXY_PATH = "/config/network/proxy";
}  // namespace

AgentConfig* AgentConfig::mInstance = nullptr;

AgentConfig* AgentConfig::getInstance(DB* db) {
    if (!mInstance) mInstance = new AgentConfig(db);
    return mInstance;
}

void AgentConfig::terminate() {
    delete mInstance;
    mInstance = nullptr;
}

AgentConfig::AgentConfig(DB* db) : mDB(db) {
    mDB->registerListener(AGENT_PROXY_PATH, *this, false);
    mDB->registerListener(DEVICE_CONFIG_DB_PATH, *this, false);
}

AgentConfig::~AgentConfig() {
    mDB->unregisterListener(AGENT_PROXY_PATH, *this, false);
    mDB->unregisterListener(DEVICE_CONFIG_DB_PATH, *this, false);
}

bool AgentConfig::canonize(DB* db, DBTransaction* tx, const std::string& path, DataSet data,
                           std::vector<std::string>*) {
    // A removed device configuration stays removed.
    if (path != DEVICE_CONFIG_DB_PATH || data == DataSet::NullDataSet) return false;
    DataSet hostname = data.getAttributeNoThrow("hostname");
    // A missing and an empty name are treated alike; a name already set is kept.
    if (hostname != DataSet::NullDataSet && *hostname.value("") != '\0') return false;
    // Written with the caller's tx, so the name belongs to the same change.
    db->set(std::string(DEVICE_CONFIG_DB_PATH) + "/hostname",
            DataSet(StringUtils::getAgentName(true).c_str()), tx, true, false);
    return true;
}

void AgentConfig::apply(DB*, DBTransaction*, const std::string& path, DataSet) {
    if (path != AGENT_PROXY_PATH) return;
    DataSet event(DataSet::OBJ);
    event.set("filePath", DataSet("proxyConfigurationChanged"));
    ServerEvent("proxyConfigurationChanged")(event);
}

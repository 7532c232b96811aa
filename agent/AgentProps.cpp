/*
 * Supplies the agent's type, operating system name and lasting id through one shared instance,
 * reading the name and the id from files located by Paths.
 */
#include "agent/AgentProps.h"

#include "common/FSUtils.h"
#include "common/FileUtils.h"
#include "common/OsRelease.h"
#include "common/Paths.h"
#include "common/uuidString.h"

AgentProps* AgentProps::getInstance() {
    static AgentProps* instance = new AgentProps;
    return instance;
}

void AgentProps::init(bool) {}

void AgentProps::getAgentType(E_AgentType& type, std::string& osName, std::vector<std::string>&) {
    type = AGENT_TYPE_WORKSTATION;
    osName = OsRelease::osName(Paths::get(PathId::OsRelease));
}

std::string AgentProps::getId() {
    const std::string path = Paths::get(PathId::OsIdFile);
    // A new id is written only when no file exists there, so later calls and restarts return the
    // same one.
    if (FSUtils::getFileType(path.c_str()) != FSUtils::FILE_TYPE) {
        // A failed write leaves the file's first line, as the reader finds it.
        FileUtils::writeFile(path, uuidString().stringVal(), true, false);
    }
    return FileUtils::readFirstLine(path);
}

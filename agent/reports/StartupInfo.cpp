// The start-up information of a user interface and the service parameters:
// small data sets built afresh on every call.
#include "agent/HelpAddresses.h"
#include "agent/PortalStatus.h"
#include "common/Dlog.h"
#include "libcloudBackup/logicalFS/BackupFSHelper.h"
#include "agent/reports/StatusReport.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"

#include <algorithm>

namespace {

// Only a null node takes the fallback; a text that is set but empty stays empty.
std::string textOr(const DataSet& node, const std::string& fallback) {
    return node == DataSet::NullDataSet ? fallback : std::string(node.value());
}

}  // namespace

// Splits the stored path at its first separator and tries the head as a variable. For "DOCS\Work"
// the head is "DOCS" and the tail "/Work"; if the helper resolves DOCS to the folders "D:" and
// "Data", the path becomes "D:\Data/Work" before the translation. An empty setting stays empty and
// gains no leading slash.
std::string CStatusReport::resolveOpenFolderPath(const std::string& stored, const std::string& user) {
    if (stored.empty()) return stored;
    std::string path = stored;
    std::replace(path.begin(), path.end(), '\\', '/');
    const size_t slash = path.find('/');
    const std::string head = path.substr(0, slash);
    const std::string tail = slash == std::string::npos ? "" : path.substr(slash);
    std::vector<std::string> folders;
    // Without a helper, or when the head is no known variable, the path stays the stored text with
    // forward slashes.
    if (mFSHelper && mFSHelper->resolveEnvVariable(head, folders, user, false))
        path = StringUtils::untokenize(folders.begin(), folders.end(), "\\") + tail;
    if (path.compare(0, 1, "/") != 0) path = "/" + StringUtils::TranslateToCygpath(path, "");
    return path;
}

// Optional settings are read with getPathNoThrow and a default. An exception from one of the other
// reads ends the build, and execute then answers the null data set.
DataSet CStatusReport::getStartupInfo(NASSession* session) {
    const DataSet config = mDB->get("/config", nullptr, true, false);
    const DataSet agentStatus = mDB->get("/status/agent", nullptr, true, false);
    const DataSet gui = config.get("gui");
    const DataSet agent = config.get("agent");
    const std::string user = session ? session->getUser() : "";

    // Without a server type nobody is signed in. ServerType value 1, the portal, also needs
    // "/config/services"; for another type the type alone is enough.
    bool signedIn = false;
    const DataSet serverType = agent.getPathNoThrow("serverType");
    if (serverType != DataSet::NullDataSet)
        signedIn = GetDataSetValue(serverType, "serverType") != enumString("ServerType", 1) ||
                   config.getPathNoThrow("services") != DataSet::NullDataSet;

    std::string constantServer;
    try {
        constantServer = agent.get("constantServer").value();
    } catch (const std::exception& e) {
        // Unset or unreadable: the interface offers no fixed server.
        DlogFunc(DLOG_DEBUG, "StartupInfo: no constant server: %s\n", e.what());
    }

    DataSet info(DataSet::OBJ);
    info.set("legalInfoUrl",
             DataSet(textOr(gui.getPathNoThrow("legalInfoUrl"), HelpAddresses::kDefaultLegalInfoUrl).c_str()));
    info.set("onlineHelpUrl",
             DataSet(HelpAddresses::onlineHelpUrl(
                         textOr(gui.getPathNoThrow("onlineHelpBaseUrl"), HelpAddresses::kDefaultOnlineHelpBaseUrl))
                         .c_str()));
    info.set("user", DataSet(user.c_str()));
    // In multi-user mode this is true for every caller, even one without a session.
    info.set("isAdmin", DataSet((session && session->isAdmin()) || agentStatus.get("isMultiUserMode").boolValue()));
    info.set("signedIn", DataSet(signedIn));
    info.set("skipPcReplacement", DataSet(agent.getPathNoThrow("skipPcReplacement").boolValue(false)));
    info.set("postLoginScriptTimeout", DataSet(agent.get("postLoginScriptTimeout").intValue()));
    info.set("constantServer", DataSet(constantServer.c_str()));
    info.set("cloudSyncOpenFolderPath",
             DataSet(resolveOpenFolderPath(GetDataSetValue(agent, "cloudSyncOpenFolderPath"), user).c_str()));
    return info;
}

DataSet CStatusReport::getServiceParams() {
    DataSet params(DataSet::OBJ);
    // An agent without a stored language reports "en".
    params.set("language", DataSet(textOr(mDB->get("/config/gui/language", nullptr, true, false), "en").c_str()));
    params.set("supportFileVersionHistory", DataSet(mPortalStatus->mPortalVersionAtLeast5_0_25));
    return params;
}

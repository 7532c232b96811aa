/*
 * Connects the configuration database to the agent's identity and its debugging switches. The
 * constructor subscribes one object to three paths; verify can refuse a change, and apply carries
 * out what passes. The first apply that belongs to a notify-all transaction also publishes the
 * identity, and a flag keeps later ones from doing so again. For that reason AGENTSTATUS_init has
 * to run before the configuration is loaded, and AGENTSTATUS_term while the database still exists.
 */
#include "agent/AgentStatus.h"

#include "agent/AgentProps.h"
#include "agent/WyxMain.h"
#include "common/AgentVersion.h"
#include "common/Dlog.h"
#include "common/Paths.h"
#include "common/StringUtils.h"
#include "db/DB.h"
#include "db/DBTransaction.h"
#include "db/NASSession.h"
#include "libaapi/KOLPLocalServerPosix.h"
#include "libagent/CLIHandler.h"
#include "libagent/CLISocketHandler.h"

#include <cstdlib>

const char* const AgentStatus::kTelnetAddress = "127.0.0.1";

namespace {

AgentStatus* gAgentStatus = nullptr;

const char* const kAgentPath = "/status/agent";
const char* const kLogToFilePath = "/status/debug/logToFile";
const char* const kTelnetPath = "/status/debug/telnetMode";

}  // namespace

AgentStatus::AgentStatus(DB* db, const std::string& workingDir, const std::string& clientContext)
    : mDB(db), mWorkingDir(workingDir), mClientContext(clientContext) {
    mDB->registerListener(kAgentPath, *this, false);
    mDB->registerListener(kLogToFilePath, *this, false);
    mDB->registerListener(kTelnetPath, *this, false);
}

// Gives back the same paths and flag as the constructor registered; a path left out would leave
// the database with a listener that no longer exists.
AgentStatus::~AgentStatus() {
    mDB->unregisterListener(kAgentPath, *this, false);
    mDB->unregisterListener(kLogToFilePath, *this, false);
    mDB->unregisterListener(kTelnetPath, *this, false);
}

void AgentStatus::publishDetails() {
    E_AgentType type = AGENT_TYPE_WORKSTATION;
    std::string osName;
    std::vector<std::string> osDetails;
    AgentProps* props = AgentProps::getInstance();
    props->getAgentType(type, osName, osDetails);

    DataSet details(DataSet::OBJ);
    details.setAttribute("softwareVersion", DataSet(getVersionStr()));
    details.setAttribute("machineType", DataSet(static_cast<int>(type)));
    details.setAttribute("osName", DataSet(osName.c_str()));
    // Left out rather than published as an empty list. getAgentType does not touch osDetails on
    // this platform, so the vector is still empty here and the attribute is absent.
    if (!osDetails.empty()) {
        DataSet list(DataSet::LIST);
        for (const std::string& line : osDetails) list.add(DataSet(line.c_str()));
        details.setAttribute("osDetails", list);
    }
    DataSet capabilities(DataSet::OBJ);
    capabilities.setAttribute("supportBM", DataSet(props->mSupportBM));
    capabilities.setAttribute("supportApps", DataSet(props->mSupportApps));
    // Application restore has no flag of its own and follows mSupportApps; the two entries after
    // it are fixed to true.
    capabilities.setAttribute("supportAppRestore", DataSet(props->mSupportApps));
    capabilities.setAttribute("supportRestore", DataSet(true));
    capabilities.setAttribute("supportRestoreAltLoc", DataSet(true));
    capabilities.setAttribute("supportShell", DataSet(props->mSupportShell));
    capabilities.setAttribute("supportOutlookPlugin", DataSet(props->mSupportOutlookPlugin));
    capabilities.setAttribute("supportEditOnline", DataSet(props->mSupportEditOnline));
    capabilities.setAttribute("supportSqlBackup", DataSet(props->mSupportSqlBackup));
    capabilities.setAttribute("supportCachingMode", DataSet(props->mSupportCachingMode));
    details.setAttribute("capabilities", capabilities);

    // The folder the agent keeps its data in, wherever it was named from.
    std::string commonDir;
    setDataFolder(commonDir);
    (void)mDB->setWithTransaction("/status/agent/details", details);
    (void)mDB->setWithTransaction("/status/agent/hostname", DataSet(StringUtils::getAgentName(true).c_str()));
    (void)mDB->setWithTransaction("/status/agent/ssoServer", DataSet(""));
    (void)mDB->setWithTransaction("/status/agent/env/workingDir", DataSet(mWorkingDir.c_str()));
    (void)mDB->setWithTransaction("/status/agent/env/commonWorkingDir", DataSet(commonDir.c_str()));
    (void)mDB->setWithTransaction("/status/agent/isMultiUserMode", DataSet(false));
    mDetailsPublished = true;
}

// Passes everything but a session's attempt to turn telnet on. For a session without PERM_FULL,
// true is refused with kPermissionDenied while false goes through, so closing the telnet command
// line needs no full permission.
bool AgentStatus::verify(DB*, DBTransaction* tx, const std::string& path, DataSet data) {
    // The command line runs with full permission: only the agent itself
    // (-t, conf.xml) or a full-permission session may switch it on.
    if (path != kTelnetPath || !tx || !tx->session || !data.boolValue(false)) return true;
    if (tx->session->getPermission() == PERM_FULL) return true;
    tx->setError(NASSession::kPermissionDenied);
    return false;
}

void AgentStatus::apply(DB*, DBTransaction* tx, const std::string& path, DataSet data) {
    // Whichever of the three paths is notified first does the publishing. A change may come
    // without a transaction, hence the test of tx before notifyAll.
    if (tx && tx->notifyAll && !mDetailsPublished) publishDetails();
    if (path == kTelnetPath) {
        CLIHandler* handler = CLIHandler::instance(8000);
        if (data.boolValue()) {
            // Setting true twice must not open a second listener, so the client's name serves as
            // the record of whether one is open.
            if (!handler->doesClientExist("telnet")) {
                int port = std::atoi(Paths::get(PathId::TelnetPort).c_str());
                // No pointer is kept here: the handler's client list takes the object, and the
                // name is what removes it later.
                handler->AddClientWithDefContext(new CLISocketHandler(
                    kTelnetAddress, port, "telnet", KOLPLocalServerPosix::socketGroup()));
                DlogFunc(DLOG_INFO, "Opening telnet socket\n");
            }
        } else if (handler->doesClientExist("telnet")) {
            handler->removeClientByName("telnet");
            DlogFunc(DLOG_INFO, "Closing telnet socket\n");
        }
    } else if (path == kLogToFilePath) {
        outputLogToFile(data.boolValue() ? Paths::get(PathId::LogFile).c_str() : nullptr);
    }
}

void AGENTSTATUS_init(DB* db, std::string workingDir, std::string clientContext) {
    gAgentStatus = new AgentStatus(db, workingDir, clientContext);
}

void AGENTSTATUS_term() {
    // Deleting the object unregisters its listeners. Deleting null does nothing, so a second call
    // has no effect.
    delete gAgentStatus;
    gAgentStatus = nullptr;
}

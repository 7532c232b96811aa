/*
 * Runs a user interface's command line on an engine client of its own and answers with the
 * captured output. SetCLIDef has to attach that client first. executeOngoing runs the line within
 * the call and returns null, so no ongoing command is left to track.
 */
#include "agent/CLIGUIHandler.h"

#include "agent/WYXCLI.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/CmdResponseIface.h"
#include "db/DBException.h"

CLIGUIHandler::CLIGUIHandler() {
    DB::instance()->registerCommandListener("DeviceSettings", "debugCmd", this, CMD_PERM_CHANGE, "");
}

CLIGUIHandler::~CLIGUIHandler() {
    DB::instance()->unregisterCommandListener("DeviceSettings", "debugCmd", "");
    detachCapturingClient(mCLIDef);
}

// Works once: a second attach would lose the first client, which the destructor detaches through
// this one pointer.
void CLIGUIHandler::SetCLIDef(cli_def* shared) {
    ZV_ASSERT(mCLIDef == NULL);
    if (mCLIDef) return;
    mCLIDef = attachCapturingClient(shared);
}

DataSet CLIGUIHandler::execute(const std::string&, const std::string&, const std::string&, DataSet*,
                               NASSession*) {
    throw Exception("Bug: this method is asynchronous");
}

OngoingCommandIface* CLIGUIHandler::executeOngoing(const std::string&, const std::string&, const std::string&,
                                                   DataSet* params, CmdResponseIface* response, NASSession*) {
    ZV_ASSERT(mCLIDef);
    std::string text;
    try {
        if (params && *params != DataSet::NullDataSet) text = params->value("");
    } catch (const DBException&) {
        // Parameters that cannot be read as text count as an empty line.
        text.clear();
    }
    // An empty line and "quit" are answered with null and do not reach the engine.
    if (!mCLIDef || text.empty() || text == "quit") {
        response->cmdComplete(DataSet::NullDataSet);
        return nullptr;
    }
    int rc = runCapturedLine(mCLIDef, text);
    if (rc != 1) {
        DataSet result(mCLIDef->client->capture.c_str());
        // Cleared after the text is taken, or the next answer would begin with this output.
        cli_clearOutBuf(mCLIDef);
        response->cmdComplete(result);
    }
    return nullptr;
}

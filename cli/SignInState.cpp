#include "cli/SignInState.h"

#include "cli/CLICommand.h"
#include "cli/FormatXml.h"

namespace {

std::string item(const DataSet& report, const char* name) {
    std::string value;
    if (report.isType(DataSet::OBJ)) report.getOptionalStringVal(name, value);
    return value;
}

}  // namespace

bool SignInState::namesServer(const DataSet& report) { return !item(report, "serverType").empty(); }

bool SignInState::signedOut(const DataSet& report) {
    return !namesServer(report) || item(report, "connected") == "NotAttached";
}

bool SignInState::reportIfSignedOut(BackupConn& conn) {
    std::string answer;
    if (conn.SendToBackService(FormatXml::formatUpdateCmd(), "/status/uiStatusReport", eAAPIExec, &answer) != 0)
        return false;
    if (!signedOut(DataSet::fromXML(answer))) return false;
    tellSignInFirst();
    return true;
}

int SignInState::reportRefusal(BackupConn& conn, const std::string& answer) {
    if (!conn.exchangeBroke() && reportIfSignedOut(conn)) return 4;
    return CLICommand::reportFailure(conn, answer);
}

void SignInState::tellSignInFirst() { fputs("Not signed in: sign in with zovractl signin first\n", stderr); }

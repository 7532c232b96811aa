/*
 * Judges the sign-in state from two fields of the agent's status report, "serverType" and
 * "connected", and words a refused request accordingly. The report is fetched anew on each call;
 * nothing is kept between calls.
 */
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

// A report can both name a server and count as signed out: "portal" with "NotAttached" does.
bool SignInState::signedOut(const DataSet& report) {
    return !namesServer(report) || item(report, "connected") == "NotAttached";
}

bool SignInState::connected(const DataSet& report) { return item(report, "connected") == "Connected"; }

bool SignInState::readReport(BackupConn& conn, DataSet& report) {
    std::string answer;
    if (conn.SendToBackService(FormatXml::formatUpdateCmd(), "/status/uiStatusReport", eAAPIExec, &answer) != 0)
        return false;
    report = DataSet::fromXML(answer);
    return true;
}

bool SignInState::reportIfSignedOut(BackupConn& conn) {
    DataSet report;
    if (!readReport(conn, report) || !signedOut(report)) return false;
    tellSignInFirst();
    return true;
}

int SignInState::reportRefusal(BackupConn& conn, const std::string& answer) {
    // After a broken exchange no further request is tried; the failure is reported as it is. An
    // unreadable report also ends there.
    if (!conn.exchangeBroke() && reportIfSignedOut(conn)) return 4;
    return CLICommand::reportFailure(conn, answer);
}

void SignInState::tellSignInFirst() { fputs("Not signed in: sign in with zovractl signin first\n", stderr); }

/*
 * Signs the device out in three steps: exec first reads the status report to see that there is a
 * server to leave, then the base class sends the logout, and resultHandler polls the report until
 * it shows the device signed out.
 */
#include "cli/SignOutCommand.h"

#include "cli/FollowPacing.h"
#include "cli/FormatXml.h"
#include "cli/SignInState.h"

namespace {

// How long to poll for the report to show the sign-out.
constexpr unsigned kWaitForSignOutMs = 14000;

}  // namespace

SignOutCommand::SignOutCommand() {
    mCmdName = word("signout", false, 1, 1, "Sign out of server");
    setArgtable({mCmdName});
}

int SignOutCommand::exec() {
    std::string answer;
    if (mConn.SendToBackService(FormatXml::formatUpdateCmd(), "/status/uiStatusReport", eAAPIExec, &answer) != 0)
        return reportFailure(mConn, answer);
    if (!SignInState::namesServer(DataSet::fromXML(answer))) {
        fputs("Not signed in: nothing to sign out of\n", stderr);
        return 4;
    }
    return CLICommand::exec();
}

std::string SignOutCommand::getFormatXML() { return FormatXml::formatLogout(); }

int SignOutCommand::resultHandler(BackupConn& conn) {
    for (FollowPacing pacing;; pacing.pause()) {
        std::string answer;
        if (conn.SendToBackService(FormatXml::formatUpdateCmd(), "/status/uiStatusReport", eAAPIExec, &answer) != 0)
            return reportFailure(conn, answer);
        // The report is judged before the time, so one that shows the sign-out still counts when
        // it arrives after the limit.
        if (SignInState::signedOut(DataSet::fromXML(answer))) break;
        if (pacing.elapsedMs() >= kWaitForSignOutMs) {
            fputs("Failed: the agent still shows the device signed in\n", stderr);
            return 4;
        }
    }
    // mAnswer is the agent's answer to the logout itself; the polls use a string of their own.
    puts(mAnswer.empty() ? "Successfully signed out" : mAnswer.c_str());
    return 0;
}

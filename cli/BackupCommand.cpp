/*
 * Puts a sign-in check before a backup request: exec fetches the status report, stops with 4 when
 * signed out, and otherwise hands the report to execSignedIn.
 */
#include "cli/BackupCommand.h"

#include "cli/FormatXml.h"
#include "cli/SignInState.h"

int BackupCommand::exec() {
    std::string answer;
    if (mConn.SendToBackService(FormatXml::formatUpdateCmd(), "/status/uiStatusReport", eAAPIExec, &answer) != 0)
        return reportFailure(mConn, answer);
    const DataSet report = DataSet::fromXML(answer);
    if (SignInState::signedOut(report)) {
        SignInState::tellSignInFirst();
        return 4;
    }
    return execSignedIn(report);
}

// The explicit CLICommand:: matters: a plain exec() would re-enter the override above.
int BackupCommand::execSignedIn(const DataSet&) { return CLICommand::exec(); }

int BackupCommand::resultHandler(BackupConn& conn) {
    if (isBackground()) {
        printf("%s file-level backup in background\n", typedWord().c_str());
        return 0;
    }
    return follow(conn);
}

#include "cli/SignOutCommand.h"

#include "cli/FormatXml.h"
#include "cli/SignInState.h"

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

int SignOutCommand::resultHandler(BackupConn&) {
    puts(mAnswer.empty() ? "Successfully signed out" : mAnswer.c_str());
    return 0;
}

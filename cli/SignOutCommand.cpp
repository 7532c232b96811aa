#include "cli/SignOutCommand.h"

#include "cli/FormatXml.h"

SignOutCommand::SignOutCommand() {
    mCmdName = word("signout", false, 1, 1, "Sign out of server");
    setArgtable({mCmdName});
}

std::string SignOutCommand::getFormatXML() { return FormatXml::formatLogout(); }

int SignOutCommand::resultHandler(BackupConn&) {
    puts(mAnswer.empty() ? "Successfully signed out" : mAnswer.c_str());
    return 0;
}

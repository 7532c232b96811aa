/*
 * Turns the one timer option given into a set request: the option picks the config path and its
 * text becomes the value. getFormatXML and getPath test the options in the same order and count on
 * validateArgs having let just one through. The body sent is kept in mBody, since resultHandler
 * takes an answer equal to it as success, so getFormatXML must have run before it.
 */
#include "cli/SettingsCommand.h"

#include <regex.h>
#include <strings.h>

SettingsCommand::SettingsCommand()
    : mSubCommand(word("re-auth", true, 1, 1, "Re-authentication timeout (Portal only)")),
      mSignout(timerOption("signout", "Timer for signout")),
      mNetworkLoss(timerOption("network-loss", "Timer for network-loss")),
      mTimer(timerOption("timer", "General timer for signout from the portal")) {
    mCmdName = word("settings", false, 1, 1, "Settings command");
    setArgtable({mCmdName, mSubCommand, mSignout, mNetworkLoss, mTimer});
}

arg_rex* SettingsCommand::timerOption(const char* name, const char* glossary) {
    return own(arg_rex0(nullptr, name, whole("(never)|([0-9]*)"), "n seconds or never", REG_EXTENDED | REG_ICASE, glossary));
}

int SettingsCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    if (rc != 0) return rc;
    // Any letter case passes the pattern, so the one-option rule must not
    // depend on it.
    if (strcasecmp(mSubCommand->sval[0], "re-auth") == 0 &&
        mSignout->count + mNetworkLoss->count + mTimer->count != 1) {
        fprintf(stderr, "%s %s command must have --%s or --%s or --%s option.\n", mCmdName->sval[0],
                mSubCommand->sval[0], "signout", "network-loss", "timer");
        return 1;
    }
    return 0;
}

std::string SettingsCommand::getFormatXML() {
    const arg_rex* given = mSignout->count ? mSignout : mNetworkLoss->count ? mNetworkLoss : mTimer;
    std::string value = given->count ? given->sval[0] : "";
    // The agent gets "never" in any letter case as -1: "--timer Never" sends <val>-1</val>, while
    // "--timer 300" sends <val>300</val>.
    if (strcasecmp(value.c_str(), "never") == 0) value = "-1";
    mBody = "<val>" + value + "</val>";
    return mBody;
}

// The order of these tests must stay that of getFormatXML, or one timer's value would go to
// another's path.
std::string SettingsCommand::getPath() {
    if (mSignout->count) return "/config/cloudsync/timeouts/reAuthSignOutTimer";
    if (mNetworkLoss->count) return "/config/cloudsync/timeouts/reAuthNetworkLostTimer";
    return "/config/cloudsync/timeouts/reAuthGeneralTimer";
}

int SettingsCommand::resultHandler(BackupConn&) {
    // The comparison is exact, so an answer that differs in any character is printed as an error.
    if (mAnswer == mBody) {
        puts("OK");
        return 0;
    }
    fprintf(stderr, "%s\n", mAnswer.c_str());
    return 5;
}

#pragma once
// "signin": signs the device in to a portal (user and password, activation
// code, or the portal's web sign-on, which hands out an activation code), or
// lists the devices of the account this one could replace. Asks for what
// the command line left out (an empty answer or the end of standard input
// refuses the command), then follows the agent's sign-in task until it
// ends, its progress on standard error. The agent replaces a current
// sign-in only once the new one succeeded, so a failed sign-in leaves the
// device as it was.
#include "cli/CLICommand.h"

#include <string>

class SignInCommand : public CLICommand {
public:
    SignInCommand();
    std::string getFormatXML() override;
    std::string getPath() override { return "/status/agent"; }
    int resultHandler(BackupConn& conn) override;
    int validateArgs(int argc, char** argv) override;

    // Reads a password without echo: on the terminal key by key (stars when
    // showStars), else a line of standard input.
    static std::string getpass(const char* prompt, bool showStars);
    // A prompt answered from a pipe has no echo to end its line: ends it, so
    // the next prompt or message starts a line of its own.
    static void endPipedPrompt();
    // 0 for a typed answer; else ends the prompt's line (when one was shown
    // on a terminal and standard input ended), tells that none was given
    // (what names it) and answers 4: the command line was right. An empty
    // answer is never sent: the agent would try it as the credential.
    static int refuseEmpty(const std::string& typed, const char* what, bool prompted = true);

private:
    // 0 when the portal's answer was read; else the result code.
    int askWebSso();
    static void take(arg_str* entry, std::string& typed, std::string value);

    arg_str* mUser;
    arg_str* mPassword;
    arg_str* mCode;
    arg_lit* mAllowUntrusted;
    arg_str* mReplace;
    arg_lit* mReplaceList;
    arg_str* mServer;
    std::string mTypedUser;
    std::string mTypedPassword;
    std::string mTypedCode;
    bool mHasWebSso = false;
};

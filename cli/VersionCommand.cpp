/*
 * Prints the program's name and short version locally, for exactly one of its two spellings.
 */
#include "cli/VersionCommand.h"

#include "common/AgentVersion.h"

VersionCommand::VersionCommand()
    : mVersion(own(arg_lit0(nullptr, "version", "Version"))), mAbout(word("about", false, 0, 1, "About")) {
    mCmdName = word(kNoWord, false, 0, 1, nullptr);
    setArgtable({mVersion, mAbout});
}

int VersionCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    if (rc != 0) return rc;
    // 1 + 0 and 0 + 1 pass; neither or both gives 1.
    return mVersion->count + mAbout->count == 1 ? 0 : 1;
}

int VersionCommand::exec() {
    printf("%s %s\n", "zovractl", getShortVersionStr());
    return 0;
}

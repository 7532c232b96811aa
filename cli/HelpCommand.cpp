/*
 * Registers an argument table whose single entry, --help, is mandatory.
 */
#include "cli/HelpCommand.h"

HelpCommand::HelpCommand() {
    mCmdName = word(kNoWord, false, 0, 1, nullptr);
    setArgtable({own(arg_lit1(nullptr, "help", "This Help"))});
}

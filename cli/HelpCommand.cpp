#include "cli/HelpCommand.h"

HelpCommand::HelpCommand() {
    mCmdName = word("DUMMY", false, 0, 1, nullptr);
    setArgtable({own(arg_lit1(nullptr, "help", "This Help"))});
}

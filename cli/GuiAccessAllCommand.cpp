/*
 * Sets one boolean at a fixed path of the agent. validateArgs turns every accepted spelling into
 * option counts, getFormatXML reads them to build the value, and resultHandler reports the setting
 * from the agent's answer. The counts must therefore be settled before the body is built.
 */
#include "cli/GuiAccessAllCommand.h"

#include "cli/FormatXml.h"
#include "db/DataSet.h"

#include <QString>

GuiAccessAllCommand::GuiAccessAllCommand()
    : mAll(own(arg_lit0(nullptr, "all", "All users have access to GUI"))),
      mLocalhost(own(arg_lit0(nullptr, "localhost", "Only users on localhost have access to GUI"))) {
    mCmdName = word("gui-access|guiAccessAll|guiAccessLocalHostOnly", false, 1, 1, "Set GUI access");
    setArgtable({mCmdName, mAll, mLocalhost});
}

int GuiAccessAllCommand::validateArgs(int argc, char** argv) {
    const int rc = CLICommand::validateArgs(argc, argv);
    if (rc != 0) return rc;
    const QString typed = QString::fromUtf8(mCmdName->sval[0]);
    // The sum is 0 with no option and 2 with both; either is refused.
    if (typed.compare("gui-access", Qt::CaseInsensitive) == 0 && mAll->count + mLocalhost->count != 1) {
        fputs("Select one of the options --all --localhost. See --help for more details\n", stderr);
        return 1;
    }
    // Sets the count as if the option had been typed, since the later methods look at the counts
    // and not at the word.
    if (typed.compare("guiAccessLocalHostOnly", Qt::CaseInsensitive) == 0) mLocalhost->count = 1;
    if (typed.compare("guiAccessAll", Qt::CaseInsensitive) == 0) mAll->count = 1;
    return 0;
}

std::string GuiAccessAllCommand::getFormatXML() {
    return FormatXml::formatGuiAccessLocalHostOnly(mLocalhost->count > 0);
}

int GuiAccessAllCommand::resultHandler(BackupConn&) {
    if (mAnswer.empty()) {
        puts("Operation finished");
        return 0;
    }
    // The text printed follows the value the agent answered, and reuses the option's own help
    // text.
    const bool localHostOnly = DataSet::fromXML(mAnswer).boolValue();
    puts(localHostOnly ? mLocalhost->hdr.glossary : mAll->hdr.glossary);
    return 0;
}

void GuiAccessAllCommand::printShortHelpStr(FILE* out) { fprintf(out, " %s", "gui-access --all | --localhost\n"); }

void GuiAccessAllCommand::printLongHelpStr(FILE* out) {
    fputs("  gui-access                               Set GUI access\n"
          "  --all                                    All users have access to GUI\n"
          "  --localhost                              Only users on localhost have access to GUI\n",
          out);
}

/*
 * Turns a number from the command line into one command object and runs it. Arguments 0 to 2 are
 * the program, the mode word and the number; the next one, if given, goes to the command as text,
 * or as a number for 16 and 32.
 */
#include "UNIX_GUI/tray/AppCommand.h"

#include "UNIX_GUI/shellExt/commands/CmdAccessToStubFolder.h"
#include "UNIX_GUI/shellExt/commands/CmdCopyLink.h"
#include "UNIX_GUI/shellExt/commands/CmdIncludeInSync.h"
#include "UNIX_GUI/shellExt/commands/CmdShareThis.h"
#include "UNIX_GUI/shellExt/commands/CmdShowDialog.h"
#include "UNIX_GUI/shellExt/commands/CmdSyncFolder.h"
#include "UNIX_GUI/shellExt/commands/CmdSyncedFileVersions.h"
#include "UNIX_GUI/shellExt/commands/CmdViewOnline.h"
#include "UNIX_GUI/tray/GuiLogger.h"

#include <QStringList>

namespace {

// Returns null for a number without a command. 6 and 7 share one class and differ only in its
// flag, as do 11 and 12.
std::unique_ptr<WYXCommand> makeCommand(int number, const QString& argument) {
    switch (number) {
    case 4:
        return std::make_unique<CmdViewOnline>(argument);
    case 5:
        return std::make_unique<CmdShareThis>(argument);
    case 6:
        return std::make_unique<CmdSyncFolder>(true, argument);
    case 7:
        return std::make_unique<CmdSyncFolder>(false, argument);
    case 10:
        return std::make_unique<CmdCopyLink>(argument);
    case 11:
        return std::make_unique<CmdIncludeInSync>(true, argument);
    case 12:
        return std::make_unique<CmdIncludeInSync>(false, argument);
    case 13:
        return std::make_unique<CmdSyncedFileVersions>(argument);
    case 16:
        // Text that is not a whole number becomes 0, so a missing argument reaches the command as
        // 0.
        return std::make_unique<CmdAccessToStubFolder>(argument.toLongLong());
    case 32:
        return std::make_unique<CmdShowDialog>(argument.toInt());
    default:
        return nullptr;
    }
}

}  // namespace

AppCommand::AppCommand(int& argc, char** argv) : AppGeneral(argc, argv) {}

AppCommand::~AppCommand() = default;

bool AppCommand::doBeforeExec() {
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3) return false;
    // A word such as "abc" reads as 0, which matches no case and is reported as not recognized.
    m_commandNumber = arguments[2].toInt();
    m_argument = arguments.size() > 3 ? arguments[3] : QString();
    AppGeneral::doBeforeExec();
    m_command = makeCommand(m_commandNumber, m_argument);
    if (!m_command) {
        GuiLogger::GetInstance().write(GuiLogger::LogPriorityError, "appcommand", "74", "doBeforeExec",
                                       "Command not recognized");
        return false;
    }
    // Held in a member, so the command lives on after this call while the event loop runs.
    m_command->runCmd();
    return true;
}

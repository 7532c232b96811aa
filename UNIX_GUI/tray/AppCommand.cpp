#include "UNIX_GUI/tray/AppCommand.h"

#include "UNIX_GUI/shellExt/commands/CmdShowDialog.h"
#include "UNIX_GUI/tray/GuiLogger.h"

#include <QStringList>

namespace {

const int kShowDialogCommand = 32;

}  // namespace

AppCommand::AppCommand(int& argc, char** argv) : AppGeneral(argc, argv) {}

AppCommand::~AppCommand() = default;

bool AppCommand::doBeforeExec() {
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3) return false;
    m_commandNumber = arguments[2].toInt();
    m_argument = arguments.size() > 3 ? arguments[3] : QString();
    AppGeneral::doBeforeExec();
    if (m_commandNumber == kShowDialogCommand) {
        m_command = std::make_unique<CmdShowDialog>(m_argument.toInt());
    } else {
        GuiLogger::GetInstance().write(GuiLogger::LogPriorityError, "appcommand", "74", "doBeforeExec",
                                       "Command not recognized");
        return false;
    }
    m_command->runCmd();
    return true;
}

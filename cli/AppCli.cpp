/*
 * Picks the command that accepts the command line and runs it, or explains why none did. The
 * constructor keeps the arguments, run fills the command table, and select lets the commands
 * validate those arguments in turn until one returns 0. The codes gathered on the way share the
 * table's indexes, so after a failed selection run can look up how the named command answered. The
 * usage and unknown-word texts are built from the same table and depend on run having filled it.
 */
#include "cli/AppCli.h"

#include "cli/BackupAddCommand.h"
#include "cli/BackupRemoveCommand.h"
#include "cli/BackupStartCommand.h"
#include "cli/BackupStopCommand.h"
#include "cli/BackupSuspendCommand.h"
#include "cli/BackupUnsuspendCommand.h"
#include "cli/DbgCommand.h"
#include "cli/GuiAccessAllCommand.h"
#include "cli/HelpCommand.h"
#include "cli/RestCommand.h"
#include "cli/SettingsCommand.h"
#include "cli/SignInCommand.h"
#include "cli/SignOutCommand.h"
#include "cli/StatusCommand.h"
#include "cli/SyncAddCommand.h"
#include "cli/SyncRemoveCommand.h"
#include "cli/SyncStartCommand.h"
#include "cli/SyncStopCommand.h"
#include "cli/SyncSuspendCommand.h"
#include "cli/SyncUnsuspendCommand.h"
#include "cli/Utilities.h"
#include "cli/VersionCommand.h"

#include <cstring>

// The base constructor runs first and may take Qt's own options out of the arguments, so mArgc
// counts what is left. Qt keeps a reference to argc, which must outlive this object.
AppCli::AppCli(int& argc, char** argv) : QCoreApplication(argc, argv), mArgc(argc), mArgv(argv) {
    setAppParams();
    QStringList decoded = arguments();
    Utilities::findUnicode(nullptr, argc, argv, &decoded);
}

AppCli::~AppCli() = default;

void AppCli::setAppParams() {
    setApplicationName("zovra-agent");
    setOrganizationName("Zovra Networks Ltd");
    setOrganizationDomain("zovra.net");
}

// Stops at the first 0, so results is shorter than the table when an earlier command accepts, and
// exactly as long when null is returned.
CLICommand* AppCli::select(std::vector<int>& results) {
    for (const auto& command : mCommands) {
        results.push_back(command->validateArgs(mArgc, mArgv));
        if (results.back() == 0) return command.get();
    }
    return nullptr;
}

int AppCli::run() {
    // This order also sets the order of the help lists. The table is appended to, so run is meant
    // for one call per object.
    mCommands.push_back(std::make_unique<SignInCommand>());
    mCommands.push_back(std::make_unique<SignOutCommand>());
    mCommands.push_back(std::make_unique<BackupAddCommand>());
    mCommands.push_back(std::make_unique<BackupRemoveCommand>());
    mCommands.push_back(std::make_unique<BackupStartCommand>());
    mCommands.push_back(std::make_unique<BackupStopCommand>());
    mCommands.push_back(std::make_unique<BackupSuspendCommand>());
    mCommands.push_back(std::make_unique<BackupUnsuspendCommand>());
    mCommands.push_back(std::make_unique<SyncAddCommand>());
    mCommands.push_back(std::make_unique<SyncRemoveCommand>());
    mCommands.push_back(std::make_unique<SyncStartCommand>());
    mCommands.push_back(std::make_unique<SyncStopCommand>());
    mCommands.push_back(std::make_unique<SyncSuspendCommand>());
    mCommands.push_back(std::make_unique<SyncUnsuspendCommand>());
    mCommands.push_back(std::make_unique<GuiAccessAllCommand>());
    mCommands.push_back(std::make_unique<StatusCommand>());
    mCommands.push_back(std::make_unique<RestCommand>());
    mCommands.push_back(std::make_unique<VersionCommand>());
    mCommands.push_back(std::make_unique<SettingsCommand>());
    mCommands.push_back(std::make_unique<DbgCommand>());
    mCommands.push_back(std::make_unique<HelpCommand>());

    std::vector<int> results;
    try {
        if (CLICommand* chosen = select(results)) {
            // The help lists the whole table, so it is recognised by type and printed here instead
            // of through exec.
            if (dynamic_cast<HelpCommand*>(chosen) != nullptr) {
                printUsage(stdout, true);
                return 0;
            }
            return chosen->exec();
        }
    } catch (const std::exception& e) {
        // An answer that is not data-set XML or lacks an item.
        fprintf(stderr, "Failed: %s\n", e.what());
        // Exceptions thrown by validateArgs end here too, because select is called inside the try.
        return 4;
    }

    // The first command with a non-zero count settles the exit status. For example, a wrong
    // backup-add path gives result 3, which is neither 4 nor 5, so the errors and usage are
    // printed and the status is 1.
    for (size_t i = 0; i < mCommands.size(); ++i) {
        CLICommand& command = *mCommands[i];
        if (command.getCmdCount() == 0) continue;
        for (int a = 1; a < mArgc; ++a) {
            if (strcmp(mArgv[a], "--help") == 0) {
                command.printHelpStr(stdout);
                return 0;
            }
        }
        // The agent or the portal failed the command's own checks: its
        // message said why, and the options were not at fault.
        if (results[i] == 4 || results[i] == 5) return results[i];
        command.printErrorsStr(stderr);
        fprintf(stderr, "\nUsage: %s", "zovractl");
        command.printHelpStr(stderr);
        return 1;
    }
    fprintf(stderr, "zovractl: %s\n", unknownWordText().c_str());
    printUsage(stderr, false);
    return 1;
}

// With no arguments neither loop runs and the text is "no command given". An unknown word starting
// with '-' is passed over, while an empty argument that no command knows is reported as an unknown
// command.
std::string AppCli::unknownWordText() const {
    bool named = false;
    for (int a = 1; a < mArgc; ++a) {
        bool known = false;
        for (const auto& command : mCommands) known = known || command->isWord(mArgv[a]);
        named = named || known;
        if (!known && mArgv[a][0] != '-') return std::string("unknown command \"") + mArgv[a] + "\"";
    }
    if (!named) return "no command given";
    std::string line = "no single command in";
    for (int a = 1; a < mArgc; ++a) line += std::string(" ") + mArgv[a];
    return line;
}

void AppCli::printUsage(FILE* out, bool withDescriptions) {
    fprintf(out, "\nUsage: %s [--version] [--help] <command>\n\n", "zovractl");
    fputs("Commands:\n", out);
    for (const auto& command : mCommands) {
        const std::string type = command->getCmdType();
        // A kNoWord entry is left out of this list but still gets its long description below.
        if (type != "command" && type != CLICommand::kNoWord) command->printShortHelpStr(out);
    }
    if (!withDescriptions) return;
    fputs("\nDescription:\n", out);
    for (const auto& command : mCommands) {
        if (std::string(command->getCmdType()) == "command") continue;
        command->printLongHelpStr(out);
        fputs("\n", out);
    }
}

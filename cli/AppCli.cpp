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

CLICommand* AppCli::select() {
    for (const auto& command : mCommands)
        if (command->validateArgs(mArgc, mArgv) == 0) return command.get();
    return nullptr;
}

int AppCli::run() {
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

    try {
        if (CLICommand* chosen = select()) {
            if (dynamic_cast<HelpCommand*>(chosen) != nullptr) {
                printUsage(stdout, true);
                return 0;
            }
            return chosen->exec();
        }
    } catch (const std::exception& e) {
        // An answer that is not data-set XML or lacks an item.
        fprintf(stderr, "Failed: %s\n", e.what());
        return 4;
    }

    for (const auto& command : mCommands) {
        if (command->getCmdCount() == 0) continue;
        for (int i = 1; i < mArgc; ++i) {
            if (strcmp(mArgv[i], "--help") == 0) {
                command->printHelpStr(stdout);
                return 0;
            }
        }
        command->printErrorsStr(stderr);
        fprintf(stderr, "\nUsage: %s", "zovractl");
        command->printHelpStr(stderr);
        return 1;
    }
    if (mArgc <= 1) {
        printUsage(stdout, false);
        return 0;
    }
    printUsage(stderr, false);
    return 1;
}

void AppCli::printUsage(FILE* out, bool withDescriptions) {
    fprintf(out, "\nUsage: %s [--version] [--help] <command>\n\n", "zovractl");
    fputs("Commands:\n", out);
    for (const auto& command : mCommands) {
        const std::string type = command->getCmdType();
        if (type != "command" && type != "DUMMY") command->printShortHelpStr(out);
    }
    if (!withDescriptions) return;
    fputs("\nDescription:\n", out);
    for (const auto& command : mCommands) {
        if (std::string(command->getCmdType()) == "command") continue;
        command->printLongHelpStr(out);
        fputs("\n", out);
    }
}

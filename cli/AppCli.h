#pragma once
// zovractl's application: the table of commands in the order in which they
// are tried against the command line, the choice of one, the general help
// and the exit status. QtCore serves for texts and file information; no
// event loop runs. Owns its commands. Single-threaded.
#include "cli/CLICommand.h"

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

class AppCli : public QCoreApplication {
public:
    AppCli(int& argc, char** argv);
    ~AppCli() override;

    // Chooses and runs one command; the exit status: the chosen command's
    // result; 1 when the named command's options were rejected or no
    // command was named (the usage then goes to standard error); the named
    // command's 4 or 5 when the agent or the portal failed its checks; 0
    // for the help.
    int run();

private:
    void setAppParams();
    // Tries the commands in table order, keeping each one's result; the
    // first to accept, or null.
    CLICommand* select(std::vector<int>& results);
    // Why no command was chosen: the first word no command knows; that no
    // argument names a command (options alone); else the whole command line.
    std::string unknownWordText() const;
    void printUsage(FILE* out, bool withDescriptions);

    int mArgc;
    char** mArgv;
    std::vector<std::unique_ptr<CLICommand>> mCommands;
};

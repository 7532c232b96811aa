#pragma once
// Owns the agent's single command tree (with its "dbg" parent) and the list
// of clients attached to it. One process-wide instance, created on first use
// by instance() and kept for the life of the process.
//
// Threads: main loop only, except the console thread, which runs the engine
// on its own (the agent does not start it). Clients in the list are owned by
// the handler for removeClientByName/ClearClients; the destructor only
// forgets them.
#include "libagent/CLIEngine.h"

#include <string>
#include <vector>

class CLIClient;

class CLIHandler {
public:
    // The port is not used: listeners are added as clients.
    static CLIHandler* instance(int port);

    CLIHandler();
    ~CLIHandler();
    CLIHandler(const CLIHandler&) = delete;
    CLIHandler& operator=(const CLIHandler&) = delete;

    cli_command* registerCommand(cli_command* parent, const char* name, cli_command_callback callback,
                                 const char* help);
    cli_command* registerDbgCommand(const char* name, cli_command_callback callback, const char* help);
    void setPrompt(const char* banner, void (*hostNameFunction)(cli_def*));

    void setContext(void* context);
    void setContext(void* context, void (*destroySession)(void*),
                    int (*authenticate)(cli_def*, const char*, const char*, void*),
                    int (*isFirstLogin)(cli_def*), int (*createFirstUser)(cli_def*, const char*, const char*));
    void setContext(void* context, void (*destroySession)(void*), void (*sessionStart)(cli_def*));

    void AddClient(CLIClient* client);
    void AddClientWithDefContext(CLIClient* client);
    void removeClientByName(const std::string& name);
    bool doesClientExist(const std::string& name);
    void ClearClients();

    // Throws Exception "Failed to create console thread".
    void startConsoleThread();

    cli_def* getCLIDef() { return mCLIDef; }

private:
    void attachAll();

    static CLIHandler* mInstance;
    cli_def* mCLIDef;
    cli_command* mDbg;
    std::vector<CLIClient*> mClients;
};

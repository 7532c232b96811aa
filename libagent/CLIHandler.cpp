/*
 * Holds the command definition that the agent's clients share and the list of those clients.
 * Commands and callbacks are registered here on one cli_def, and setContext then hands it to the
 * clients in the list. Clients added to the list belong to it and are deleted on removal. The
 * console runs on its own thread, using the same definition.
 */
#include "libagent/CLIHandler.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/Threads.h"
#include "libagent/CLIClient.h"
#include "libagent/CLIConsoleHandler.h"
#include "libagent/ConsoleTerminal.h"

#include <algorithm>

CLIHandler* CLIHandler::mInstance = nullptr;

namespace {

// Feeds the terminal to the engine one character at a time until a command quits or input ends.
// The catches keep exceptions from leaving the thread function.
void* ConsoleThread(void* arg) {
    auto* shared = static_cast<cli_def*>(arg);
    try {
        CLIConsoleHandler console(shared);
        if (console.isReady()) {
            int rc = 0;
            while (rc != CLI_QUIT) {
                console.prepare();
                int ch = consoleReadChar(console.inputFd());
                // A negative result ends the session like "quit" does. A newline is passed on as a
                // carriage return.
                rc = ch < 0 ? CLI_QUIT : console.feed(static_cast<unsigned char>(ch == '\n' ? '\r' : ch));
            }
        }
        DlogFunc(DLOG_INFO, "Goodbye...\n");
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "ConsoleThread: Uncaught exception %s\n", e.what());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "ConsoleThread: Uncaught exception of unknown type\n");
    }
    return nullptr;
}

}  // namespace

// Creates the handler on first use and ignores its argument. There is no lock, so the first call
// should be made before other threads can call it.
CLIHandler* CLIHandler::instance(int) {
    if (!mInstance) mInstance = new CLIHandler;
    return mInstance;
}

// The handle has no client of its own; it carries the shared definition.
CLIHandler::CLIHandler() : mCLIDef(new cli_def) {
    if (cli_global_init(mCLIDef, nullptr) != CLI_OK) {
        // The destructor does not run when a constructor throws, so the handle has to be freed
        // here.
        delete mCLIDef;
        throw Exception("Failed to create the command line");
    }
    mDbg = cli_register_command(mCLIDef, nullptr, "dbg", nullptr, PRIVILEGE_UNPRIVILEGED, MODE_EXEC,
                                "Debug commands");
}

CLIHandler::~CLIHandler() {
    // Frees the definition that attached clients point to. The clients are merely dropped from the
    // list; ClearClients is what deletes them.
    cli_global_done(mCLIDef);
    delete mCLIDef;
    mClients.clear();
    if (mInstance == this) mInstance = nullptr;
}

// A null parent makes a top-level command. MODE_EXEC means it cannot be reached from configuration
// mode.
cli_command* CLIHandler::registerCommand(cli_command* parent, const char* name,
                                         cli_command_callback callback, const char* help) {
    return cli_register_command(mCLIDef, parent, name, callback, PRIVILEGE_UNPRIVILEGED, MODE_EXEC, help);
}

cli_command* CLIHandler::registerDbgCommand(const char* name, cli_command_callback callback,
                                            const char* help) {
    return registerCommand(mDbg, name, callback, help);
}

void CLIHandler::setPrompt(const char* banner, void (*hostNameFunction)(cli_def*)) {
    cli_set_banner(mCLIDef, banner);
    cli_set_hostname_func(mCLIDef, hostNameFunction);
}

// Reaches the clients present now; one added later through AddClient waits for the next
// setContext.
void CLIHandler::attachAll() {
    for (CLIClient* client : mClients) client->SetCLIDef(mCLIDef);
}

void CLIHandler::setContext(void* context) {
    cli_set_context(mCLIDef, context);
    attachAll();
}

void CLIHandler::setContext(void* context, void (*destroySession)(void*),
                            int (*authenticate)(cli_def*, const char*, const char*, void*),
                            int (*isFirstLogin)(cli_def*),
                            int (*createFirstUser)(cli_def*, const char*, const char*)) {
    // The callbacks are set before attachAll, so they are in place when a client receives the
    // definition. The session callback keeps its earlier value.
    cli_set_context(mCLIDef, context);
    cli_set_destroy_session_callback(mCLIDef, destroySession);
    cli_set_auth_callback(mCLIDef, authenticate);
    cli_set_is_first_login_callback(mCLIDef, isFirstLogin);
    cli_set_create_first_user_callback(mCLIDef, createFirstUser);
    attachAll();
}

void CLIHandler::setContext(void* context, void (*destroySession)(void*), void (*sessionStart)(cli_def*)) {
    cli_set_context(mCLIDef, context);
    cli_set_session_callback(mCLIDef, sessionStart);
    cli_set_destroy_session_callback(mCLIDef, destroySession);
    attachAll();
}

void CLIHandler::AddClient(CLIClient* client) { mClients.push_back(client); }

// For clients that join after setContext and need the definition at once.
void CLIHandler::AddClientWithDefContext(CLIClient* client) {
    mClients.push_back(client);
    client->SetCLIDef(mCLIDef);
}

void CLIHandler::removeClientByName(const std::string& name) {
    std::vector<CLIClient*> gone;
    auto named = [&name](CLIClient* client) { return client->getName() == name; };
    std::copy_if(mClients.begin(), mClients.end(), std::back_inserter(gone), named);
    // The list is cleaned before any client is deleted, so a destructor that calls back into the
    // handler finds no dying client in it. The copies are taken first because remove_if leaves the
    // tail unspecified.
    mClients.erase(std::remove_if(mClients.begin(), mClients.end(), named), mClients.end());
    for (CLIClient* client : gone) delete client;
}

bool CLIHandler::doesClientExist(const std::string& name) {
    return std::any_of(mClients.begin(), mClients.end(),
                       [&name](CLIClient* client) { return client->getName() == name; });
}

void CLIHandler::ClearClients() {
    std::vector<CLIClient*> gone;
    // Empties the list before the deletions, for the same reason as in removeClientByName.
    gone.swap(mClients);
    for (CLIClient* client : gone) delete client;
}

// The thread keeps using mCLIDef, so the handler must outlive it.
void CLIHandler::startConsoleThread() {
    if (!BeginThread(ConsoleThread, mCLIDef, 1)) throw Exception("Failed to create console thread");
}

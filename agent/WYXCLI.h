#pragma once
// The agent's command line wiring, called by the composition root:
// initWYXCLI during construction (adds the GUI and template clients, the
// prompt and the commands), startWYXCLI once the configuration is loaded
// (attaches the clients and installs the session callbacks that give every
// client its database context). Main thread only.
#include "libagent/CLIEngine.h"

#include <string>

class CLIHandler;
class NASSession;

void initWYXCLI(CLIHandler* handler);
void startWYXCLI(CLIHandler* handler, unsigned flags);

// Session callbacks: a "CliUser" session per client, freed with the client.
void cli_start_session(cli_def* cli);
void cli_destroy_db_context(void* context);
// Prints the prompt's host part.
void print_cli_wyx_hostname(cli_def* cli);

// A full-permission session of the command line for user.
NASSession* newCLISession(const std::string& user);
// The shared part of attaching a capturing client (GUI, template): a new
// client with its own session over the shared definition; null on failure.
cli_def* attachCapturingClient(cli_def* shared);
// Places a command text in the client's line buffer and runs it; texts
// that do not fit the line buffer are refused and answer -1.
int runCapturedLine(cli_def* cli, const std::string& text);
// Ends a client made by attachCapturingClient.
void detachCapturingClient(cli_def* cli);

/*
 * Gives command-line clients their database sessions and runs commands for clients inside the
 * agent. The callbacks installed by startWYXCLI create a DBCLICtx when a client starts and free it
 * when the client ends. A capturing client takes another path: attachCapturingClient makes it,
 * runCapturedLine runs each text, and detachCapturingClient ends it.
 */
#include "agent/WYXCLI.h"

#include "agent/CLIGUIHandler.h"
#include "agent/CliModule.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "db/DB.h"
#include "db/NASSession.h"
#include "db/Schema.h"
#include "libagent/CLIHandler.h"
#include "libmodules/DBCLICommands.h"
#include "libmodules/DBCLICtx.h"

#include <cstring>

NASSession* newCLISession(const std::string& user) {
    // The command line is the agent's own tool: its sessions have full
    // permission, which is why the telnet listener is loopback-only and off
    // by default.
    return NASSession::generateSession(DB::instance(), SessionPeer::internal("CLI"), user, PERM_FULL,
                                       enumString("SessionSource", 0), "", 2, SessionFlags::standard());
}

void print_cli_wyx_hostname(cli_def* cli) { cli_printf(cli, "WYX"); }

void cli_start_session(cli_def* cli) {
    try {
        cli->client->context = new DBCLICtx(newCLISession("CliUser"), cli);
    } catch (const Exception& e) {
        // The exception stops here instead of passing into the calling engine; the client then
        // gets no context from this call.
        DlogFunc(DLOG_ERROR, "%s %s\n", "cli_start_session", e.what());
    }
}

// The cast restores the real type, without which the destructor would not run.
void cli_destroy_db_context(void* context) { delete static_cast<DBCLICtx*>(context); }

// Also changes the shared definition, which loses its banner and gets the device's host name. Null
// is returned when the client cannot be initialised; a failure in the session part is logged and
// the client is still returned.
cli_def* attachCapturingClient(cli_def* shared) {
    auto* cli = new cli_def;
    cli_client_copy(cli, shared);
    // Later clients (telnet) start without a banner.
    cli_set_banner(shared, nullptr);
    if (cli_client_init(cli, 0, nullptr, nullptr, true) != CLI_OK) {
        DlogFunc(DLOG_ERROR, "Failed to initialize CLI client\n");
        delete cli;
        return nullptr;
    }
    try {
        NASSession* session = newCLISession("");
        DBCLICtx* context = new DBCLICtx(session, cli);
        DataSet host = session->get("/config/device/hostname");
        cli_set_hostname(shared, host == DataSet::NullDataSet ? "" : host.value(""));
        // Initialising the client may already have left a context, which is freed before being
        // replaced; deleting null does nothing.
        delete static_cast<DBCLICtx*>(cli->client->context);
        cli->client->context = context;
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "%s %s\n", "SetCLIDef", e.what());
    }
    // Drops start-up output, so that it does not mix into the first captured answer.
    cli_clearOutBuf(cli);
    return cli;
}

void detachCapturingClient(cli_def* cli) {
    if (!cli) return;
    cli_client_done(cli);
    delete cli;
}

int runCapturedLine(cli_def* cli, const std::string& text) {
    // One place is kept for the terminating zero: CLI_LINE_SIZE - 1 characters still fit, one more
    // is refused.
    if (text.size() > CLI_LINE_SIZE - 1) {
        cli_printf(cli, "Command line longer than %d characters refused\r\n", CLI_LINE_SIZE - 1);
        return CLI_ERROR;
    }
    memcpy(cli->client->cmd, text.data(), text.size());
    cli->client->cmd[text.size()] = '\0';
    return cli_run_command(cli, cli->client->cmd);
}

void initWYXCLI(CLIHandler* handler) {
    handler->AddClient(new CLIGUIHandler);
    handler->AddClient(new CliModule(DB::instance()));
    handler->setPrompt("ZOVRA CLIENT BACKUP CLI", print_cli_wyx_hostname);
    initDBCommands(handler);
    initGenericDbgCommands(handler);
}

void startWYXCLI(CLIHandler* handler, unsigned) {
    handler->setContext(nullptr, cli_destroy_db_context, cli_start_session);
}

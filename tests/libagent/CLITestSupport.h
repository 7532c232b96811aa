/*
 * Builds a cli_def with stub commands and lets a test run a line and look at the result. run()
 * drops the old output and calls, then the engine parses the line and enters a static callback,
 * which finds its tree through the user context and adds to calls. Printed text gathers in the
 * client's capture, which out() returns.
 */
#pragma once
// A command tree shaped like the agent's (top-level database commands and a
// "dbg" parent) over a capturing client, with every callback recording what
// it was given.
#include "libagent/CLIEngine.h"

#include <string>
#include <vector>

struct CLICall {
    std::string command;
    std::vector<std::string> args;
};

class CLITestTree {
public:
    // With capture false cli_client_init is left out, and out() reads through mDef.client, so a
    // test must set up a client before it calls that.
    explicit CLITestTree(bool capture = true) {
        cli_global_init(&mDef, this);
        for (const char* name : {"set", "add", "show", "del", "exec", "dbexec", "cancel",
                                 "start-transaction", "commit", "rollback"})
            cli_register_command(&mDef, nullptr, name, record, PRIVILEGE_UNPRIVILEGED, MODE_EXEC,
                                 name);
        // Registered without a callback: its handle is only the parent under which the subcommands
        // below are hung.
        mDbg = cli_register_command(&mDef, nullptr, "dbg", nullptr, PRIVILEGE_UNPRIVILEGED,
                                    MODE_EXEC, "Debug commands");
        for (const char* name : {"refs", "csv", "level", "timestamp", "syslog", "output", "output1"})
            cli_register_command(&mDef, mDbg, name, record, PRIVILEGE_UNPRIVILEGED, MODE_EXEC, name);
        cli_register_command(&mDef, nullptr, "lines", printLines, PRIVILEGE_UNPRIVILEGED, MODE_EXEC,
                             "print test lines");
        cli_register_command(&mDef, nullptr, "raw", printRaw, PRIVILEGE_UNPRIVILEGED, MODE_EXEC,
                             "print test lines unfiltered");
        if (capture) cli_client_init(&mDef, 0, nullptr, nullptr, true);
    }
    ~CLITestTree() {
        // The client is ended before the global state, the reverse of the order in which they were
        // set up.
        cli_client_done(&mDef);
        cli_global_done(&mDef);
    }
    // The engine holds this object's address as its user context, so callbacks run from a copy
    // would record into the original.
    CLITestTree(const CLITestTree&) = delete;
    CLITestTree& operator=(const CLITestTree&) = delete;

    cli_def* def() { return &mDef; }
    cli_client* client() { return mDef.client; }

    // Runs one line; the capture holds what it printed.
    int run(const std::string& line) {
        cli_clearOutBuf(&mDef);
        calls.clear();
        lastResult = cli_run_command(&mDef, line.c_str());
        return lastResult;
    }
    std::string out() const { return mDef.client->capture; }

    std::vector<CLICall> calls;
    int lastResult = 0;
    // Includes a line of blanks only and ends without a newline, so both edge cases are in what
    // "lines" prints.
    static constexpr const char* kLines = "alpha one\nbeta two\n   \ngamma three\ndelta four\nomega";

private:
    static CLITestTree* self(cli_def* cli) { return static_cast<CLITestTree*>(cli->global->user_context); }
    static int record(cli_def* cli, const char* command, char** argv, int argc) {
        CLICall call{command, {}};
        for (int i = 0; i < argc; ++i) call.args.push_back(argv[i]);
        self(cli)->calls.push_back(call);
        return CLI_OK;
    }
    static int printLines(cli_def* cli, const char*, char**, int) {
        cli_print(cli, "%s", kLines);
        return CLI_OK;
    }
    static int printRaw(cli_def* cli, const char*, char**, int) {
        cli_puts(cli, "alpha one\r\nbeta two\r\n", -1);
        return CLI_OK;
    }

    cli_def mDef;
    cli_command* mDbg;
};

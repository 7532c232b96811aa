#pragma once
// The commands of the agent's command line: the configuration database by
// path (set, add, show, del), its named commands (exec, dbexec, cancel),
// transactions (start-transaction, commit, rollback), the database aids
// under "dbg" (refs, csv) and the debug-trace controls under "dbg" (level,
// timestamp, syslog, output, output1). Every command runs in the session of
// the client's DBCLICtx.
//
// Threads: registration and every command run on the main loop.
class CLIHandler;

void initDBCommands(CLIHandler* handler);
void initGenericDbgCommands(CLIHandler* handler);

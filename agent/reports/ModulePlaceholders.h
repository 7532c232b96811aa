#pragma once
// Stand-ins for the modules the status report reads that this agent does
// not run yet. Each goes when its module lands: the module registers its
// own "/proc" supplier (which a placeholder never replaces).
#include <string>

class DB;

// Registers, on each of "/proc/agent", "/proc/tasksStatus" and "/proc/backup"
// that no module has registered, a supplier answering
// an idle module's schema default. Main thread, during start-up.
void registerModulePlaceholders(DB& db);


/*
 * Signals a process or its whole group; a failed group lookup returns 1 without sending anything.
 */
#include "libagent/RSProcess.h"

#include "libagent/ProcessStart.h"

#include <unistd.h>

pid_t RSProcess::GetPGID() const { return getpgid(mPid); }

int RSProcess::SendSignal(int signal, bool group) {
    if (!group) return RSSignalProcess(mPid, signal);
    pid_t pgid = GetPGID();
    return pgid > 0 ? RSSignalProcess(-pgid, signal) : 1;
}

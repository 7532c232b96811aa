/*
 * Sends the configured signal to the process alone, not its group, turning failure into true.
 */
#include "libagent/RSSigProcessStopper.h"

#include "common/Dlog.h"
#include "libagent/RSProcess.h"

bool RSSigProcessStopper::do_stop(RSProcess* process) {
    if (process->SendSignal(mSignal, false) == 0) return false;
    DlogFunc(DLOG_WARNING, "sending signal %d to process %d failed", mSignal, process->GetPID());
    return true;
}

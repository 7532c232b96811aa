#include "libagent/BgTasker.h"

#include "libagent/BgTaskMgr.h"

// Without the process registry no task can name this tasker.
BgTasker::~BgTasker() {
    if (BgTaskMgr* mgr = BgTaskMgr::instanceIfCreated()) mgr->taskerGone(this);
}

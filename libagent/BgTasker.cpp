#include "libagent/BgTasker.h"

#include "libagent/BgTaskMgr.h"

BgTasker::~BgTasker() { BgTaskMgr::instance()->taskerGone(this); }

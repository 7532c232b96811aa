#pragma once
// The evictor's trace lines: debug lines under the evictor category, the
// detailed ones under evictor_verbose.
#include "common/Dlog.h"

#define EVICTOR_TRACE(...)                                              \
    do {                                                                \
        if (gDLevel & DBG_EVICTOR) DlogFunc(DLOG_DEBUG, __VA_ARGS__);   \
    } while (0)

#define EVICTOR_VERBOSE(...)                                                  \
    do {                                                                      \
        if (gDLevel & DBG_EVICTOR_VERBOSE) DlogFunc(DLOG_DEBUG, __VA_ARGS__); \
    } while (0)

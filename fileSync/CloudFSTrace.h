#pragma once
// The trace lines of the cloud file-system client: request and reply lines
// under the kolp category, summaries under the backup category.
#include "common/Dlog.h"

#define KOLP_TRACE(...)                                         \
    do {                                                        \
        if (gDLevel & DBG_KOLP) DlogFunc(DLOG_DEBUG, __VA_ARGS__); \
    } while (0)

#define BACKUP_TRACE(...)                                         \
    do {                                                          \
        if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, __VA_ARGS__); \
    } while (0)

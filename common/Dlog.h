#pragma once
// The debug trace: free-text diagnostic lines from every module and thread.
// gDLevel decides what is written: levels 1 error .. 4 debug in the low
// values, category bits from 0x8 up (a caller tests its bit, then writes at
// level 4). Never throws.
#include <cstdint>

enum DLogLevel { DLOG_NONE = 0, DLOG_ERROR = 1, DLOG_WARNING = 2, DLOG_INFO = 3, DLOG_DEBUG = 4 };

// Category bits of gDLevel.
enum DLogCategory : uint32_t {
    DBG_PROCESS = 0x8,
    DBG_SAMBA = 0x10,
    DBG_AAPI = 0x20,
    DBG_STORAGE = 0x40,
    DBG_UPLOAD = 0x80,
    DBG_DNS = 0x100,
    DBG_HTTP = 0x200,
    DBG_NTP = 0x400,
    DBG_BACKUP = 0x800,
    DBG_DB = 0x1000,
    DBG_FILES = 0x2000,
    DBG_KOLP = 0x4000,
    DBG_KOLP_DATA = 0x8000,
    DBG_RSYNC = 0x10000,
    DBG_ALERT = 0x20000,
    DBG_CBCK = 0x40000,
    DBG_AV = 0x80000,
    DBG_INDEX = 0x100000,
    DBG_AUTH = 0x200000,
    DBG_COLLABORATION = 0x800000,
    DBG_ERROR_ABORT = 0x1000000,
    DBG_CLOUD_EXTENDER = 0x2000000,
    DBG_APPS = 0x4000000,
    DBG_EVICTOR = 0x8000000,
    DBG_EVICTOR_VERBOSE = 0x10000000,
    DBG_CACHING = 0x20000000,
};

extern uint32_t gDLevel;

int DlogFunc(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes the current call stack (at most 40 frames) to the trace.
void stack_trace();

// The agent's internal check: on failure an error line and the stack, then
// execution goes on.
#define ZV_ASSERT(cond)                                                                    \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            DlogFunc(DLOG_ERROR, "Assertion: \"%s\" failed on %s:%d %s\n", #cond, __FILE__, \
                     __LINE__, __func__);                                                  \
            stack_trace();                                                                 \
        }                                                                                  \
    } while (0)

#pragma once
// The debug trace: free-text diagnostic lines from every module and thread.
// gDLevel decides what is written: levels 1 error .. 4 debug in the low
// values, category bits from 0x8 up (a caller tests its bit, then writes at
// level 4). Lines go to standard error, which setOutFile can point at a log
// file that is moved aside to "<file>.old" past gMaxFileSize.
//
// Threads: DlogFunc, class_func and the switches may be called from any
// thread; DlogFunc never throws. Inside a signal handler only DlogSignalSafe
// and stack_trace may be used: they write with write(2) and fixed buffers.
#include <atomic>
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

// One row of the level and category name table.
struct DBGLevelName {
    uint64_t value;
    const char* name;
};

// The level word and the switches are read by every thread while the
// settings change them, hence atomic.
extern std::atomic<uint32_t> gDLevel;
extern std::atomic<uint32_t> gMaxFileSize;  // bytes; 0: no rotation
extern std::atomic<int> timeStamp;
extern std::atomic<int> autoFlush;

// Writes one line when the level passes; answers the characters written.
int DlogFunc(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A value below 4 is stored as is; any other value gets the debug bit 0x4.
void internalSetDebugLevel(unsigned level);

// With a path: trace into that file (rotated first when already at the
// limit); null: back to the standard output the process started with, which
// also ends rotation. 1 done, 0 file not opened or path too long (output
// stays), -1 another thread is inside setOutFile.
int setOutFile(const char* path);
// The descriptor swap behind setOutFile; 1 done, 0 not opened.
int setOutFileAppend(const char* path, int append);
void setMaxOutFileSize(unsigned megabytes);
void setDebugLogsTimestamp(int on);
void setDebugLogsAutoFlush(int on);
void setDebugLogsIdentity();
unsigned long long lengthOfFile(const char* path);

// The event logger's hook; it gets every leveled message with its code
// (10001..10004) on the caller's thread. A later call replaces it.
void registerLoggerFunc(void (*hook)(int code, const char* text));

// Case-insensitive look-up in the name table: 0 and the value, or 1.
int dbgNameToLevel(const char* name, int* value);
// ORs a level or category, given as a number or a name, into mask: 0, or 1
// for an unknown name. "test" runs the trace self-test instead.
int addDbgVal(const char* text, unsigned* mask);
void getDbgLevelNames(const DBGLevelName** table, int* count);
const char* DlogLevel2STR(DLogLevel level);
int DlogLevel2LoggerLogCode(DLogLevel level);

// Writes the current call stack (at most 40 frames) to standard error with
// write(2) only, so a signal handler may call it.
void stack_trace();

// "Class::function" for trace prefixes from typeid(*this).name(). The text
// lives in a per-thread buffer until the thread's next call.
const char* class_func(const char* mangledTypeName, const char* function);

// The trace for signal handlers: no lock, no allocation, no stdio, no time
// stamp, no hook. Understands %s %c %d %i %u %x %p and %%, with the l and
// ll size prefixes; anything else is copied as it stands. Lines are cut at
// 511 characters. Answers the bytes written.
int DlogSignalSafe(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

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

/*
 * Writes debug lines to stderr, which setOutFile can point at a log file together with stdout.
 * DlogFunc filters by level, builds the line, passes it to an optional hook, writes it and then
 * counts its bytes, which may rotate the file to ".old". gSetOutFileMutex guards the choice of
 * file and is taken before gSwapLogFileMutex, which writers share and a swap of descriptors holds
 * alone. DlogSignalSafe is a separate path for signal handlers, without locks, allocation, hook or
 * rotation.
 */
#include "common/Dlog.h"

#include "common/StringUtils.h"
#include "common/Uptime.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

std::atomic<uint32_t> gDLevel{DLOG_DEBUG};
// In bytes; 0 switches counting and rotation off.
std::atomic<uint32_t> gMaxFileSize{0xA00000};
std::atomic<int> timeStamp{1};
std::atomic<int> autoFlush{0};

namespace {

const char* const DLogSTR[] = {"", "Error", "Warn ", "Info ", "Debug"};
const int DLoggerLogCodes[] = {0, 10001, 10002, 10003, 10004};

const DBGLevelName sDBGLevelNames[] = {
    {0x0, "none"},
    {0x1, "error"},
    {0x2, "warning"},
    {0x3, "info"},
    {0x4, "debug"},
    {0x8, "process"},
    {0x10, "samba"},
    {0x20, "aapi"},
    {0x40, "storage"},
    {0x80, "upload"},
    {0x200, "http"},
    {0x100, "dns"},
    {0x400, "ntp"},
    {0x800, "backup"},
    {0x1000, "db"},
    {0x2000, "files"},
    {0x4000, "kolp"},
    {0x8000, "kolp_data"},
    {0x10000, "rsync"},
    {0x20000, "alert"},
    {0x40000, "cbck"},
    {0x80000, "av"},
    {0x100000, "index"},
    {0x200000, "auth"},
    {0x800000, "collaboration"},
    {0x1000000, "error_abort"},
    {0x2000000, "cloud_extender"},
    {0x4000000, "apps"},
    {0x8000000, "evictor"},
    {0x10000000, "evictor_verbose"},
    {0x20000000, "caching"},
};
constexpr int kLevelNameCount = sizeof(sDBGLevelNames) / sizeof(sDBGLevelNames[0]);

// Path of the current log file, written only under gSetOutFileMutex;
// gHaveFilePath lets DlogFunc test for a file without that lock.
char gFilePath[120];
std::atomic<bool> gHaveFilePath{false};
// Bytes counted for the current file, starting from its length when it was opened for appending.
std::atomic<uint64_t> gWrittenToLogSize{0};
// A copy of the stdout in use before the first log file, or -1 while nothing is redirected.
int orig_stdout = -1;  // guarded by gSwapLogFileMutex
std::atomic<void (*)(int, const char*)> s_logger_log_func{nullptr};
std::mutex gSetOutFileMutex;
std::shared_mutex gSwapLogFileMutex;

// backtrace() loads its unwinder on first use, which allocates; doing that
// once at start-up keeps stack_trace usable inside a signal handler.
[[maybe_unused]] const int gBacktraceReady = [] {
    void* frame[1];
    return backtrace(frame, 1);
}();

// A level above debug gets the empty label but, in levelCode, the debug code: 8 gives "" and
// 10004.
unsigned levelIndex(uint32_t level) { return level <= DLOG_DEBUG ? level : 0u; }
int levelCode(uint32_t level) { return DLoggerLogCodes[level <= DLOG_DEBUG ? level : 4u]; }

// write(2) until done; keeps errno, as signal handlers must.
size_t writeAll(int fd, const char* data, size_t size) {
    int savedErrno = errno;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // Any other error ends the loop, and the caller gets the count written so far.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    errno = savedErrno;
    return done;
}

// Opens or rotates the log file; the caller holds gSetOutFileMutex.
int outFileLocked(const char* path) {
    if (!path) {
        gHaveFilePath = false;
        gFilePath[0] = '\0';
        return setOutFileAppend(nullptr, 0);
    }
    char target[sizeof gFilePath];
    char old[sizeof gFilePath];
    // The ".old" name must fit as well, or rotation could not keep it.
    if (snprintf(old, sizeof old, "%s.old", path) >= static_cast<int>(sizeof old)) {
        errno = ENAMETOOLONG;
        return 0;
    }
    snprintf(target, sizeof target, "%s", path);
    int rc;
    const uint64_t previousCount = gWrittenToLogSize;
    uint32_t limit = gMaxFileSize;
    if (limit != 0) {
        unsigned long long length = lengthOfFile(target);
        // A missing file has length 0 and takes this branch too, where the open creates it.
        if (length < limit) {
            gWrittenToLogSize = length;
            // Appending goes on counting from the present length, so a restart does not give the
            // file a fresh allowance.
            rc = setOutFileAppend(target, 1);
        } else if (rename(target, old) == 0) {
            gWrittenToLogSize = 0;
            rc = setOutFileAppend(target, 0);
        } else {
            // Never truncate a log that could not be set aside; try again
            // after another limit's worth of lines.
            gWrittenToLogSize = 0;
            rc = setOutFileAppend(target, 1);
        }
    } else {
        rc = setOutFileAppend(target, 0);
    }
    // The path is remembered only once the file is really in use, so a failed open leaves rotation
    // working on the earlier one.
    if (rc == 1) {
        memcpy(gFilePath, target, sizeof gFilePath);
        gHaveFilePath = true;
    } else {
        gWrittenToLogSize = previousCount;  // still counting the file in use
    }
    return rc;
}

void rotateIfOverLimit(size_t lineLength) {
    uint32_t limit = gMaxFileSize;
    if (limit == 0 || !gHaveFilePath) return;
    // fetch_add answers the old count, hence the second addition. With a limit of 100 and 90
    // counted, a line of 10 stays and the next one rotates.
    if (gWrittenToLogSize.fetch_add(lineLength) + lineLength <= limit) return;
    // Never waits: if another thread is changing the file, this one goes on, and a later line
    // triggers the rotation.
    std::unique_lock<std::mutex> lock(gSetOutFileMutex, std::try_to_lock);
    if (!lock.owns_lock() || !gHaveFilePath) return;
    // Another thread may have rotated between the test and the lock.
    if (gWrittenToLogSize <= gMaxFileSize) return;
    char path[sizeof gFilePath];
    memcpy(path, gFilePath, sizeof path);
    // outFileLocked measures the file itself, so a count that ran ahead of the real size is put
    // right without a rotation.
    outFileLocked(path);
}

void DLogTest() {
    printf("Current Debug level: %d\n", static_cast<int>(gDLevel.load()));
    for (unsigned i = 0; i < 25; ++i) {
        internalSetDebugLevel(i);
        unsigned word = gDLevel;
        printf("i: %2d\tDebug Level: %2d\n", static_cast<int>(i), static_cast<int>(word));
        for (int level = DLOG_ERROR; level <= DLOG_DEBUG; ++level) DlogFunc(level, "%d", i);
        if (word & 0x8) DlogFunc(DLOG_DEBUG, "%d", i);
        if (word & 0x10) DlogFunc(DLOG_DEBUG, "%d", i);
    }
    DlogFunc(DLOG_ERROR, "Assertion: \"%s\" failed on %s:%d %s\n", "1 < 0", "DebugLog", 411,
             "DLogTest");
    stack_trace();
}

// A fixed buffer for one signal-safe line.
class SafeLine {
public:
    void put(char c) {
        // Text beyond 511 characters is dropped, which keeps the last byte free for the line feed
        // of writeLine.
        if (mLength < kMaxText) mData[mLength++] = c;
    }
    void put(const char* text) {
        for (const char* p = text ? text : "(null)"; *p; ++p) put(*p);
    }
    void putUnsigned(unsigned long long value, unsigned base) {
        // Enough for 64 bits: 20 digits in decimal, 16 in hexadecimal.
        char digits[24];
        int n = 0;
        // The body runs at least once, so that 0 prints as "0".
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        while (n > 0) put(digits[--n]);
    }
    void putSigned(long long value) {
        if (value < 0) {
            put('-');
            // Negating in unsigned arithmetic also works for the smallest long long, whose
            // positive value does not fit the signed type.
            putUnsigned(0ULL - static_cast<unsigned long long>(value), 10);
        } else {
            putUnsigned(static_cast<unsigned long long>(value), 10);
        }
    }
    size_t writeLine(int fd) {
        mData[mLength++] = '\n';
        return writeAll(fd, mData, mLength);
    }

private:
    static constexpr size_t kMaxText = 511;
    char mData[kMaxText + 1];
    size_t mLength = 0;
};

// A small printf that needs no heap and no locale, for use where vformatString could not be
// called.
void safeFormat(SafeLine& line, const char* format, va_list args) {
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            line.put(*p);
            continue;
        }
        const char* start = p++;
        // Flags, width and precision are read past and not applied.
        while (*p && strchr("-+ #0123456789.", *p)) ++p;
        int longs = 0;
        while (*p == 'l') {
            ++longs;
            ++p;
        }
        switch (*p) {
            case 'd':
            case 'i':
                // va_arg must name the type that was passed, so the count of "l" picks it: "%5ld"
                // reads a long and ignores the width.
                line.putSigned(longs >= 2 ? va_arg(args, long long)
                               : longs == 1 ? va_arg(args, long)
                                            : va_arg(args, int));
                break;
            case 'u':
            case 'x':
                line.putUnsigned(longs >= 2 ? va_arg(args, unsigned long long)
                                 : longs == 1 ? va_arg(args, unsigned long)
                                              : va_arg(args, unsigned),
                                 *p == 'x' ? 16 : 10);
                break;
            case 's':
                line.put(va_arg(args, const char*));
                break;
            case 'c':
                line.put(static_cast<char>(va_arg(args, int)));
                break;
            case 'p':
                line.put("0x");
                line.putUnsigned(reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16);
                break;
            case '%':
                line.put('%');
                break;
            default:
                // Any other conversion is copied as written and takes no argument, so a format has
                // to keep to the ones above. A format that ends inside a conversion stops here.
                for (const char* q = start; q < p; ++q) line.put(*q);
                if (!*p) return;
                line.put(*p);
                break;
        }
    }
}

}  // namespace

int DlogFunc(int level, const char* format, ...) {
    const uint32_t lv = static_cast<uint32_t>(level);
    // The whole word is compared as a number, so a mask with higher bits set lets all four plain
    // levels through.
    if (lv > gDLevel.load(std::memory_order_relaxed)) return 0;
    // Building the line can throw, for want of memory for instance; logging then gives up with 0
    // instead of failing its caller.
    try {
        std::string line;
        if (timeStamp) {
            char stamp[32];
            time_t now = rs_calendar_time();
            struct tm local;
            if (localtime_r(&now, &local) && strftime(stamp, sizeof stamp, "%y-%m-%d %T ", &local))
                line = stamp;
        }
        // Marks where the stamp ends: the hook gets the text from here on, with the label but
        // without the time.
        const size_t bodyStart = line.size();
        if (lv != 0) {
            line += DLogSTR[levelIndex(lv)];
            line += ": ";
        }
        va_list args;
        va_start(args, format);
        line += StringUtils::vformatString(400, format, args);
        va_end(args);
        // Other control characters become blanks, so logged data cannot send escape sequences to a
        // terminal; tab and line breaks stay.
        for (size_t i = bodyStart; i < line.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') line[i] = ' ';
        }
        if (lv != 0) {
            if (auto hook = s_logger_log_func.load()) hook(levelCode(lv), line.c_str() + bodyStart);
        }
        line += '\n';
        size_t written;
        {
            // Released before rotateIfOverLimit runs, because a rotation takes the same mutex
            // exclusively and would wait for this thread forever.
            std::shared_lock<std::shared_mutex> lock(gSwapLogFileMutex);
            written = fwrite(line.data(), 1, line.size(), stderr);
        }
        if (autoFlush) fflush(stderr);
        // Counted with its line feed, so the limit is the file's real size.
        rotateIfOverLimit(line.size());
        return static_cast<int>(written);
    } catch (...) {
        return 0;
    }
}

// Values from 0 to 3 are plain levels. Anything larger may be a mask and gains the debug bit: 8
// becomes 12.
void internalSetDebugLevel(unsigned level) { gDLevel = level < 4u ? level : level | 0x4u; }

// Answers -1 without waiting when another thread is opening or rotating the file, else the result
// of outFileLocked.
int setOutFile(const char* path) {
    std::unique_lock<std::mutex> lock(gSetOutFileMutex, std::try_to_lock);
    if (!lock.owns_lock()) return -1;
    return outFileLocked(path);
}

int setOutFileAppend(const char* path, int append) {
    std::unique_lock<std::shared_mutex> lock(gSwapLogFileMutex);
    // Text still buffered belongs to the old target, so it goes out before the descriptors change.
    fflush(stdout);
    fflush(stderr);
    if (path) {
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
        if (fd < 0) return 0;
        // A log kept from an older version may still be open to others.
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
            (void)fchmod(fd, 0600);
        // Saved only on the first redirection; later on, stdout is already a log file.
        if (orig_stdout == -1) {
            orig_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
            if (orig_stdout < 0) {
                orig_stdout = -1;
                close(fd);
                return 0;
            }
        }
        // dup2 replaces each target in one step, and the new descriptors do not inherit
        // close-on-exec, so child processes keep their stdout and stderr.
        int ok = dup2(fd, STDOUT_FILENO) >= 0 && dup2(fd, STDERR_FILENO) >= 0;
        close(fd);
        return ok;
    }
    if (orig_stdout >= 0) {
        int ok = dup2(orig_stdout, STDOUT_FILENO) >= 0 && dup2(orig_stdout, STDERR_FILENO) >= 0;
        close(orig_stdout);
        // Back to -1, so that the next log file saves stdout afresh.
        orig_stdout = -1;
        return ok;
    }
    // Nothing was redirected, so there is nothing to undo and the call succeeds.
    return 1;
}

// 10 gives 0xA00000, the starting value; 0 turns rotation off.
void setMaxOutFileSize(unsigned megabytes) { gMaxFileSize = megabytes << 20; }
void setDebugLogsTimestamp(int on) { timeStamp = on; }
void setDebugLogsAutoFlush(int on) { autoFlush = on; }
void setDebugLogsIdentity() {}

// Answers 0 for a missing file as well as an empty one.
unsigned long long lengthOfFile(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_size);
}

// Null removes the hook. DlogFunc calls it on the logging thread with none of this code's locks
// held.
void registerLoggerFunc(void (*hook)(int code, const char* text)) { s_logger_log_func = hook; }

// Answers 0 when the name is known, in any case of letters, and 1 otherwise, leaving value
// untouched.
int dbgNameToLevel(const char* name, int* value) {
    if (!name) return 1;
    for (const DBGLevelName& row : sDBGLevelNames) {
        if (strcasecmp(row.name, name) == 0) {
            *value = static_cast<int>(row.value);
            return 0;
        }
    }
    return 1;
}

int addDbgVal(const char* text, unsigned* mask) {
    if (!text) return 1;
    char* end = nullptr;
    // Base 0 accepts 16, 0x10 and 020 alike.
    unsigned long value = strtoul(text, &end, 0);
    if (strcmp(text, "test") == 0) {
        DLogTest();
        return 0;
    }
    // Characters left over mean it was no plain number, so the whole text is looked up as a name:
    // "samba" adds 0x10, while "12abc" is refused and the mask stays as it was.
    if (*end != '\0') {
        int named;
        if (dbgNameToLevel(text, &named) != 0) return 1;
        value = static_cast<unsigned>(named);
    }
    *mask |= static_cast<unsigned>(value);
    return 0;
}

void getDbgLevelNames(const DBGLevelName** table, int* count) {
    *table = sDBGLevelNames;
    *count = kLevelNameCount;
}

const char* DlogLevel2STR(DLogLevel level) { return DLogSTR[levelIndex(level)]; }

int DlogLevel2LoggerLogCode(DLogLevel level) { return levelCode(level); }

void stack_trace() {
    static const char kHeading[] = "Default stack:\n";
    void* frames[40];
    int count = backtrace(frames, 40);
    writeAll(STDERR_FILENO, kHeading, sizeof kHeading - 1);
    // Writes straight to the descriptor, unlike backtrace_symbols, which allocates its result.
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    writeAll(STDERR_FILENO, "\n", 1);
}

const char* class_func(const char* mangledTypeName, const char* function) {
    // One buffer per thread: the result holds until the same thread calls again, and longer names
    // are cut at 99 characters.
    thread_local char buffer[100];
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangledTypeName, nullptr, nullptr, &status);
    snprintf(buffer, sizeof buffer, "%s::%s",
             status == 0 && demangled ? demangled : mangledTypeName, function);
    // __cxa_demangle allocates its answer with malloc; on failure it is null, which free accepts.
    free(demangled);
    return buffer;
}

int DlogSignalSafe(int level, const char* format, ...) {
    const uint32_t lv = static_cast<uint32_t>(level);
    if (lv > gDLevel.load(std::memory_order_relaxed)) return 0;
    SafeLine line;
    if (lv != 0) {
        line.put(DLogSTR[levelIndex(lv)]);
        line.put(": ");
    }
    va_list args;
    va_start(args, format);
    safeFormat(line, format, args);
    va_end(args);
    // Goes to the descriptor directly, past stdio's buffer and lock, which the interrupted code
    // might be holding.
    return static_cast<int>(line.writeLine(STDERR_FILENO));
}

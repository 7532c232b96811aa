#include "common/Dlog.h"

#include "common/StringUtils.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

uint32_t gDLevel = DLOG_DEBUG;

namespace {
const char* const kLevelWords[] = {"", "Error", "Warn ", "Info ", "Debug"};
}

int DlogFunc(int level, const char* format, ...) {
    if (static_cast<uint32_t>(level) > gDLevel) return 0;
    std::string line;
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) && strftime(stamp, sizeof stamp, "%y-%m-%d %T ", &local))
        line = stamp;
    std::string body;
    if (level != 0) {
        body = kLevelWords[level >= 1 && level <= 4 ? level : 0];
        body += ": ";
    }
    va_list args;
    va_start(args, format);
    body += StringUtils::vformatString(400, format, args);
    va_end(args);
    for (char& c : body)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = ' ';
    line += body;
    if (line.empty() || line.back() != '\n') line += '\n';
    return static_cast<int>(fwrite(line.data(), 1, line.size(), stderr));
}

void stack_trace() {
    void* frames[40];
    int count = backtrace(frames, 40);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

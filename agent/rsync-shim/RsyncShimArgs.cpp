/*
 * Rewrites the arguments one at a time, keeping their order, into options for the stock rsync, a
 * list of dropped ones and a list of rule files to convert. The constructor does all of it; the
 * getters only read the result. The rule files are just named here: the caller must write each
 * merged file, using convertAppRules, before it starts rsync.
 */
#include "agent/rsync-shim/RsyncShimArgs.h"

#include <algorithm>
#include <cstring>

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

RsyncShimArgs::RsyncShimArgs(const std::vector<std::string>& argv) {
    // Looked up before the loop, because "--progress" or a quiet flag may come ahead of
    // "--nas-progress".
    mNasProgress = std::find(argv.begin(), argv.end(), "--nas-progress") != argv.end();
    for (const std::string& arg : argv) translate(arg);
}

// The first matching case wins, and the dropped prefixes come before all others. What no case
// knows passes through unchanged.
void RsyncShimArgs::translate(const std::string& arg) {
    static const char* const kDropped[] = {"--zovra-extensions", "--no-inc-stats", "--max-name-len=",
                                           "--ignore-times-from=", "--auth-password="};
    for (const char* prefix : kDropped) {
        if (startsWith(arg, prefix)) {
            // Never echo a password into the trace.
            mDropped.push_back(startsWith(arg, "--auth-password=") ? "--auth-password=..." : arg);
            return;
        }
    }
    if (arg == "--nas-progress") {
        mStockArgs.push_back("--info=progress2,stats2");
        mStockArgs.push_back("--out-format=%i %l %n");
    } else if (mNasProgress && arg == "--progress") {
        // Per-file progress would mix into the whole-run progress lines.
        mDropped.push_back(arg);
    } else if (mNasProgress && arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('q') != std::string::npos) {
        // Quiet would silence the progress and the statistics.
        std::string flags = arg;
        // "-avq" becomes "-av"; "-q" alone leaves just "-", which is not passed on.
        flags.erase(std::remove(flags.begin(), flags.end(), 'q'), flags.end());
        if (flags != "-") mStockArgs.push_back(flags);
    } else if (startsWith(arg, "--inplace-from=")) {
        if (arg == "--inplace-from=0M")
            mStockArgs.push_back("--inplace");
        else
            mDropped.push_back(arg);
    } else if (arg == "--backup-only-del") {
        mStockArgs.push_back("--backup");
    } else if (startsWith(arg, "--filters-from=")) {
        RulesFile file{arg.substr(strlen("--filters-from=")), ""};
        // "/tmp/app" is merged from "/tmp/app.stock"; the given file stays untouched.
        file.merged = file.given + ".stock";
        mStockArgs.push_back("--filter=merge " + file.merged);
        mRulesFiles.push_back(file);
    } else if (startsWith(arg, "rsyncs://")) {
        mSecure = true;
        mStockArgs.push_back("rsync://" + arg.substr(strlen("rsyncs://")));
    } else {
        mStockArgs.push_back(arg);
    }
}

std::string RsyncShimArgs::convertAppRules(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, next - start);
        // "+tz *.db" becomes "+ *.db". The line still holds its newline, so the line ends, and a
        // last line without one, come out as they were.
        if (startsWith(line, "+tz ")) line = "+ " + line.substr(4);
        out += line;
        start = next;
    }
    return out;
}

// rsync.zovra's reading of the system rsync's output, which carries file
// names from the backed-up tree and texts from the backup server. Input:
// lines; a line starting with "E" goes to standard error (without the "E"),
// every other one to standard output. Every message must stay within the
// pipe's field rules: a known type, non-empty fields, no line break.
#include "agent/rsync-shim/RsyncOutputParser.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(const std::vector<std::string>& messages) {
    for (const std::string& message : messages) {
        if (message.empty() || message.find_first_of("\r\n") != std::string::npos) abort();
        if (message.find(";;") != std::string::npos || message.back() == ';') abort();
        if (message[0] < '1' || message[0] > '4' || message[1] != ';') abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RsyncOutputParser parser;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] == 'E')
            check(parser.errorLine(line.substr(1)));
        else if (parser.outputLine(line))
            check({parser.progressMessage()});
        start = end + 1;
    }
    check(parser.finalMessages());
    parser.exitCode(static_cast<int>(size % 40));
    return 0;
}

#include "agent/rsync-shim/RsyncOutputParser.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// rsync groups digits with "," (and "." in some locales); the value is the
// digits alone. Answers false when the text holds no digit or overflows.
bool readNumber(const std::string& text, size_t& pos, int64_t& value) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    int64_t result = 0;
    bool any = false;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c >= '0' && c <= '9') {
            if (result > (INT64_MAX - 9) / 10) return false;
            result = result * 10 + (c - '0');
            any = true;
        } else if ((c == ',' || c == '.') && any && pos + 1 < text.size() &&
                   std::isdigit(static_cast<unsigned char>(text[pos + 1]))) {
            continue;
        } else {
            break;
        }
    }
    if (any) value = result;
    return any;
}

// The number that follows label in line, when line starts with label.
bool labelled(const std::string& line, const char* label, int64_t& value) {
    if (!startsWith(line, label)) return false;
    size_t pos = strlen(label);
    return readNumber(line, pos, value);
}

// Fields are joined by ";" and empty ones vanish on the reading side, so a
// text field must hold no ";" and never be empty.
std::string field(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == ';' || c == '\n' || c == '\r') c = ',';
    return out.empty() ? "-" : out;
}

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

}  // namespace

bool RsyncOutputParser::outputLine(const std::string& line) {
    if (parseProgress(line) || parseItem(line)) return true;
    parseStats(line);
    return false;
}

// "      1,234,567  45%   10.00MB/s    0:00:01 (xfr#3, to-chk=10/20)"
bool RsyncOutputParser::parseProgress(const std::string& line) {
    size_t pos = 0;
    int64_t bytes = 0, percent = 0;
    if (!readNumber(line, pos, bytes)) return false;
    if (!readNumber(line, pos, percent) || pos >= line.size() || line[pos] != '%') return false;
    mBytesDone = bytes;
    if (percent > 0 && percent <= 100 && bytes <= INT64_MAX / 100)
        mTotalBytes = bytes * 100 / percent;
    else if (bytes > mTotalBytes)
        mTotalBytes = bytes;
    // The entries to check count folders too: an estimate of the files
    // until the stats give their own count.
    size_t check = line.find("-chk=", pos);
    if (check != std::string::npos && !mHaveStatsFiles) {
        size_t at = check + 5;
        int64_t left = 0, total = 0;
        if (readNumber(line, at, left) && at < line.size() && line[at] == '/' &&
            readNumber(line, ++at, total) && left <= total)
            mTotalFiles = total;
    }
    return true;
}

// "%i %l %n": an eleven-character change summary, the size and the name.
bool RsyncOutputParser::parseItem(const std::string& line) {
    static const char kUpdates[] = "<>ch.*";
    static const char kTypes[] = "fdLDS";
    if (line.size() < 13 || line[11] != ' ') return false;
    if (!strchr(kUpdates, line[0]) || !strchr(kTypes, line[1])) {
        if (!startsWith(line, "*deleting")) return false;
    }
    size_t pos = 12;
    int64_t size = 0;
    if (!readNumber(line, pos, size) || pos >= line.size() || line[pos] != ' ') return false;
    mCurrentName = line.substr(pos + 1);
    mCurrentSize = size;
    if ((line[0] == '<' || line[0] == '>') && line[1] == 'f') {
        ++mSyncedFiles;
        mSyncedBytes = size <= INT64_MAX - mSyncedBytes ? mSyncedBytes + size : INT64_MAX;
    }
    return true;
}

bool RsyncOutputParser::parseStats(const std::string& line) {
    int64_t value = 0;
    if (labelled(line, "Number of files:", value)) {
        // "Number of files: 5 (reg: 2, dir: 2, link: 1)": the files are the
        // regular ones; without a breakdown there are none of any kind.
        const size_t reg = line.find("reg: ");
        size_t at = reg + 5;
        if (reg == std::string::npos || !readNumber(line, at, value)) value = 0;
        mTotalFiles = value;
        mHaveStatsFiles = true;
    } else if (labelled(line, "Number of regular files transferred:", value)) {
        mSyncedFiles = value;
    } else if (labelled(line, "Total file size:", value)) {
        mTotalBytes = value;
        mHaveStatsBytes = true;
    } else if (labelled(line, "Total transferred file size:", value)) {
        mSyncedBytes = value;
    } else {
        return false;
    }
    return true;
}

std::string RsyncOutputParser::progressText(int phase) const {
    return "1;" + std::to_string(phase) + ";" + std::to_string(mSyncedFiles) + ";0;" +
           std::to_string(mTotalFiles) + ";" + std::to_string(mBytesDone) + ";" +
           std::to_string(mTotalBytes) + ";" + std::to_string(mFailedFiles) + ";" +
           std::to_string(mCurrentSize) + ";" + std::to_string(mSyncedFiles) + ";" +
           std::to_string(mSyncedBytes) + ";" + field(mCurrentName.empty() ? "(none)" : mCurrentName);
}

std::vector<std::string> RsyncOutputParser::errorLine(const std::string& line) {
    noteServerAnswer(line);
    std::string message = failedMessage(line);
    if (message.empty()) return {};
    ++mFailedFiles;
    return {message};
}

// rsync: [sender] send_files failed to open "/src/x": Permission denied (13)
// The receiver's and generator's complaints come from the server's side.
std::string RsyncOutputParser::failedMessage(const std::string& line) {
    if (!startsWith(line, "rsync: ")) return "";
    std::string rest = line.substr(7);
    std::string role;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find("] ");
        if (close == std::string::npos) return "";
        role = rest.substr(1, close - 1);
        rest = rest.substr(close + 2);
    }
    size_t open = rest.find('"');
    size_t closeQuote = rest.rfind('"');
    if (open == std::string::npos || closeQuote <= open + 1) return "";
    if (rest.size() < 4 || rest.back() != ')') return "";
    size_t number = rest.rfind(" (");
    if (number == std::string::npos || number < closeQuote) return "";
    size_t pos = number + 2;
    int64_t code = 0;
    if (!readNumber(rest, pos, code) || pos != rest.size() - 1) return "";
    std::string path = rest.substr(open + 1, closeQuote - open - 1);
    std::string after = rest.substr(closeQuote + 1, number - closeQuote - 1);
    std::string detail;
    size_t colon = after.find(": ");
    if (colon != std::string::npos) {
        detail = trim(after.substr(colon + 2));
        after = after.substr(0, colon);
    }
    std::string message = trim(trim(rest.substr(0, open)) + " " + trim(after));
    if (role == "receiver" || role == "generator")
        return "4;" + std::to_string(code) + ";" + field(path) + ";" + field(message) + ";" + field(detail);
    return "2;" + std::to_string(code) + ";" + field(path) + ";" + field(message);
}

void RsyncOutputParser::noteServerAnswer(const std::string& line) {
    if (mServerCode != 0) return;
    if (line.find("@ERROR: auth failed") != std::string::npos)
        mServerCode = kAuthFailed;
    else if (line.find("@ERROR: Unknown module") != std::string::npos)
        mServerCode = kUnknownModule;
    else if (line.find("@ERROR: max connections") != std::string::npos && line.find("reached") != std::string::npos)
        mServerCode = kMaxConnections;
    else if (line.find("module is read only") != std::string::npos)
        mServerCode = kReadOnlyModule;
    else if (line.find("No space left on device (28)") != std::string::npos)
        mServerCode = kNoSpace;
    else if (line.find("Disk quota exceeded (122)") != std::string::npos)
        mServerCode = kQuotaExceeded;
}

std::vector<std::string> RsyncOutputParser::finalMessages() const {
    // What was sent, not what was looked at: a run that changed one file
    // of many reports that one file and its size.
    RsyncOutputParser last = *this;
    if (last.mHaveStatsBytes) last.mBytesDone = last.mSyncedBytes;
    std::string stats = "3;-1;" + std::to_string(last.mSyncedFiles) + ";0;" + std::to_string(last.mTotalFiles) +
                        ";" + std::to_string(last.mBytesDone) + ";" + std::to_string(last.mTotalBytes) + ";" +
                        std::to_string(last.mFailedFiles);
    return {stats, last.progressText(-1)};
}

int RsyncOutputParser::exitCode(int rsyncCode) const {
    if (rsyncCode != 0 && mServerCode != 0) return mServerCode;
    return rsyncCode;
}

#pragma once
// Turns what the system's rsync prints under "--info=progress2,stats2
// --out-format='%i %l %n'" into the message-pipe texts the rsync task reads
// (the part after the "rsync-<pid> " key): progress (1), failed transfer (2),
// stats (3) and failed server transfer (4). Standard output and standard
// error are fed line by line; carriage returns end a line too, since rsync
// redraws its progress line with them. It also keeps the first answer of the
// backup server that has an exit code of its own. One object per rsync run,
// one thread.
#include <cstdint>
#include <string>
#include <vector>

class RsyncOutputParser {
public:
    // Exit codes of the server answers, beside rsync's own 0..30.
    enum ServerCode {
        kNoSpace = 100,
        kAuthFailed = 101,
        kUnknownModule = 102,
        kMaxConnections = 103,
        kQuotaExceeded = 104,
        kReadOnlyModule = 105,
    };

    // A line of standard output; true when it moved the progress.
    bool outputLine(const std::string& line);
    // The progress message of the figures read so far.
    std::string progressMessage() const { return progressText(1); }
    // A line of standard error.
    std::vector<std::string> errorLine(const std::string& line);
    // The stats message and the last progress message, with a negative phase.
    std::vector<std::string> finalMessages() const;

    // rsync's exit code, or the server answer's code when rsync failed after one.
    int exitCode(int rsyncCode) const;

private:
    bool parseProgress(const std::string& line);
    bool parseItem(const std::string& line);
    bool parseStats(const std::string& line);
    std::string progressText(int phase) const;
    std::string failedMessage(const std::string& line);
    void noteServerAnswer(const std::string& line);

    int64_t mTotalFiles = 0;
    int64_t mBytesDone = 0;
    int64_t mTotalBytes = 0;
    int64_t mFailedFiles = 0;
    int64_t mCurrentSize = 0;
    int64_t mSyncedFiles = 0;
    int64_t mSyncedBytes = 0;
    std::string mCurrentName;
    bool mHaveStatsFiles = false;
    bool mHaveStatsBytes = false;
    int mServerCode = 0;
};

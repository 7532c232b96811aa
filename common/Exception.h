#pragma once
// The root of the agent's exception family. Every failure inside the daemon
// is thrown by value as one of these and caught by reference. The message is
// what what() answers; the full text adds chained causes, one line per level,
// and is what error reports show.
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(const std::string& msg);
    Exception(const std::string& msg, const std::string& detail);
    Exception(const std::string& msg, const Exception& inner);
    ~Exception() override;

    const char* what() const noexcept override;
    const std::string& getMessage() const { return mMessage; }
    const std::string& getFullText() const { return mFullText; }

protected:
    std::string mMessage;
    std::string mFullText;
};

// A cancelled or interrupted request or task.
class CancelRequetException : public Exception {
public:
    using Exception::Exception;
};

// Failures of streams and connections.
class IOException : public Exception {
public:
    using Exception::Exception;
};

// A read that timed out. Deliberately not an IOException: handlers of
// connection failures must not swallow time-outs.
class TimeoutIOException : public Exception {
public:
    using Exception::Exception;
};

// A refusal the portal will repeat; code is the portal's (0 when none).
class PermanentBackupFailureEx : public Exception {
public:
    using Exception::Exception;
    PermanentBackupFailureEx(int code, const std::string& msg, const std::string& detail)
        : Exception(msg, detail), mCode(code) {}
    int getCode() const { return mCode; }

private:
    int mCode = 0;
};

class NotFoundException : public Exception {
public:
    using Exception::Exception;
};

class MsgQueueCloseException : public Exception {
public:
    using Exception::Exception;
};

// A failed operation that also carries a numeric code (1007: out of space).
class MsgException : public Exception {
public:
    MsgException(int code, const std::string& msg) : Exception(msg), mCode(code) {}
    int getCode() const { return mCode; }

private:
    int mCode;
};

class TermSyncEx : public Exception {
public:
    explicit TermSyncEx(const std::string& text) : Exception("Sync terminated: " + text) {}
};

class MemoryAllocFailedEx : public Exception {
public:
    explicit MemoryAllocFailedEx(const std::string& text)
        : Exception("Memory Allocation failed: " + text) {}
};

// A folder listing failed; names the folder and the entry it stopped at.
class FilesIteratorFailedEx : public Exception {
public:
    FilesIteratorFailedEx(const std::string& reason, const std::string& folder,
                          const std::string& name)
        : Exception("Files iterator failure: " + reason), mFolder(folder), mName(name) {}
    const std::string& getFolder() const { return mFolder; }
    const std::string& getName() const { return mName; }

private:
    std::string mFolder;
    std::string mName;
};

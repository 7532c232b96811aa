#pragma once
// A failure caught by a run's or a thread's outer handler, classified once:
// its family, its texts and the code it carries. One `catch (...)` builds
// it and decides from it, so each entry has one failure path instead of a
// catch clause per exception type. Build it inside the catch block.
#include "common/Exception.h"

#include <exception>
#include <string>

class CaughtFailure {
public:
    enum class Kind {
        Connection,  // IOException: a stream or the link broke
        Permanent,   // PermanentBackupFailureEx: the portal will refuse again
        Canceled,    // CancelRequetException
        Refused,     // MsgException: a refusal with its code
        Failure,     // any other Exception (a time-out too: it is no IOException)
        Locking,     // std::system_error or boost::lock_error: a lock failed
        Interrupted, // boost::thread_interrupted: the thread is asked to end
        Unknown,     // anything else
    };

    // The exception being handled; only inside a catch block.
    static CaughtFailure current();
    static CaughtFailure of(std::exception_ptr caught);

    Kind kind() const { return mKind; }
    bool isException() const {
        return mKind != Kind::Locking && mKind != Kind::Interrupted && mKind != Kind::Unknown;
    }
    // An Exception's message and full text; for Locking, Interrupted and
    // Unknown the fixed "Internal error - ..." text, as both.
    const std::string& message() const { return mMessage; }
    const std::string& fullText() const { return mFullText; }
    // The code of a PermanentBackupFailureEx or a MsgException, else 0.
    int code() const { return mCode; }
    // What a last-resort handler logs: the exception's what(), or "of
    // unknown type" for what is no std::exception.
    std::string what() const;

    // Whether the caught object is an E or derives from it, for a handler
    // that tells apart more than the kinds do (a std::exception from what
    // is none, one Exception from its family).
    template <class E>
    bool is() const {
        try {
            rethrow();
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    // The caught exception as the base Exception (sliced copy; for what is
    // no Exception one of the message).
    Exception asException() const;
    // Throws the caught object again, unchanged.
    [[noreturn]] void rethrow() const { std::rethrow_exception(mCaught); }

private:
    CaughtFailure(std::exception_ptr caught, Kind kind, std::string message, std::string fullText, int code);

    std::exception_ptr mCaught;
    Kind mKind;
    std::string mMessage;
    std::string mFullText;
    int mCode;
};

/*
 * Sorts a caught exception into one kind by throwing it again against a ladder of handlers, and
 * copies its texts and code while the type is known. The exception pointer is kept as well, so
 * what, is and asException can rethrow the object after the original catch block has ended.
 */
#include "common/CaughtFailure.h"

#include <boost/thread/exceptions.hpp>

#include <system_error>
#include <utility>

namespace {

const char* const kLockingText = "Internal error - locking problem";
const char* const kUnknownText = "Internal error - general exception";

}  // namespace

CaughtFailure::CaughtFailure(std::exception_ptr caught, Kind kind, std::string message, std::string fullText,
                             int code)
    : mCaught(std::move(caught)),
      mKind(kind),
      mMessage(std::move(message)),
      mFullText(std::move(fullText)),
      mCode(code) {}

CaughtFailure CaughtFailure::current() { return of(std::current_exception()); }

CaughtFailure CaughtFailure::of(std::exception_ptr caught) {
    const auto failure = [&caught](Kind kind, const Exception& e, int code) {
        return CaughtFailure(caught, kind, e.getMessage(), e.getFullText(), code);
    };
    // Handlers are tried from the top, so the types derived from Exception must come before
    // Exception itself; placed after it, they would all end up as Failure.
    try {
        std::rethrow_exception(caught);
    } catch (const IOException& e) {
        return failure(Kind::Connection, e, 0);
    } catch (const PermanentBackupFailureEx& e) {
        return failure(Kind::Permanent, e, e.getCode());
    } catch (const CancelRequetException& e) {
        return failure(Kind::Canceled, e, 0);
    } catch (const MsgException& e) {
        return failure(Kind::Refused, e, e.getCode());
    } catch (const Exception& e) {
        return failure(Kind::Failure, e, 0);
    } catch (const std::system_error&) {
        return CaughtFailure(caught, Kind::Locking, kLockingText, kLockingText, 0);
    } catch (const boost::lock_error&) {
        return CaughtFailure(caught, Kind::Locking, kLockingText, kLockingText, 0);
    } catch (const boost::thread_interrupted&) {
        // The interruption is only recorded here; a caller that wants the thread to end has to act
        // on the kind or rethrow.
        return CaughtFailure(caught, Kind::Interrupted, kUnknownText, kUnknownText, 0);
    } catch (...) {
        return CaughtFailure(caught, Kind::Unknown, kUnknownText, kUnknownText, 0);
    }
}

std::string CaughtFailure::what() const {
    try {
        rethrow();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "of unknown type";
    }
}

Exception CaughtFailure::asException() const {
    // Past this test the object is an Exception, so the handler below must match and the function
    // cannot run off its end.
    if (!isException()) return Exception(mMessage);
    try {
        rethrow();
    } catch (const Exception& e) {
        return e;
    }
}

/*
 * Throws one sample of each exception family and checks what CaughtFailure records about it: kind,
 * texts, code and type. Every sample passes through caught(), which turns a throwing function into
 * a CaughtFailure value that outlives the handler. The tests walk tables of such functions, and
 * the main table serves both the classification test and the rethrow test. Each row's name goes
 * into the trace, so a failed check tells which type it was.
 */
#include "common/CaughtFailure.h"

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

namespace {

using Kind = CaughtFailure::Kind;

// current() is called inside the handler, while the exception is still being handled. A thrower
// that returns normally ends in the logic_error, which lies outside the try block, so it fails the
// test instead of passing for a captured failure.
CaughtFailure caught(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        return CaughtFailure::current();
    }
    throw std::logic_error("nothing was thrown");
}

// One thrown sample and everything expected of it. fullText is the message, a newline and the
// detail where the exception has a detail, as in "link lost\nread failed"; otherwise it equals
// message. code is 0 except for the two types thrown with a number.
struct Case {
    const char* name;
    std::function<void()> thrower;
    Kind kind;
    std::string message;
    std::string fullText;
    int code;
};

// Each family in the order the outer handlers tested them: a subclass is
// classified by its nearest family, a time-out is no broken link, and what
// is no Exception carries the fixed text the runs reported for it.
const Case kCases[] = {
    {"IOException", [] { throw IOException("link lost", "read failed"); }, Kind::Connection, "link lost",
     "link lost\nread failed", 0},
    {"PermanentBackupFailureEx", [] { throw PermanentBackupFailureEx(1004, "no folder", "gone"); }, Kind::Permanent,
     "no folder", "no folder\ngone", 1004},
    {"CancelRequetException", [] { throw CancelRequetException("stop"); }, Kind::Canceled, "stop", "stop", 0},
    {"MsgException", [] { throw MsgException(1007, "out of space"); }, Kind::Refused, "out of space", "out of space",
     1007},
    {"TimeoutIOException", [] { throw TimeoutIOException("slow"); }, Kind::Failure, "slow", "slow", 0},
    {"FilesIteratorFailedEx", [] { throw FilesIteratorFailedEx("EIO", "/a", "b"); }, Kind::Failure,
     "Files iterator failure: EIO", "Files iterator failure: EIO", 0},
    {"Exception", [] { throw Exception("plain"); }, Kind::Failure, "plain", "plain", 0},
    {"std::system_error", [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
     Kind::Locking, "Internal error - locking problem", "Internal error - locking problem", 0},
    {"boost::lock_error", [] { throw boost::lock_error(); }, Kind::Locking, "Internal error - locking problem",
     "Internal error - locking problem", 0},
    {"boost::thread_interrupted", [] { throw boost::thread_interrupted(); }, Kind::Interrupted,
     "Internal error - general exception", "Internal error - general exception", 0},
    {"std::runtime_error", [] { throw std::runtime_error("other"); }, Kind::Unknown,
     "Internal error - general exception", "Internal error - general exception", 0},
    {"int", [] { throw 7; }, Kind::Unknown, "Internal error - general exception", "Internal error - general exception",
     0},
};

TEST(CaughtFailureTest, EachExceptionFamilyIsClassifiedAsTheOuterHandlersDid) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const CaughtFailure failure = caught(c.thrower);
        EXPECT_EQ(c.kind, failure.kind());
        EXPECT_EQ(c.message, failure.message());
        EXPECT_EQ(c.fullText, failure.fullText());
        EXPECT_EQ(c.code, failure.code());
        // The expected value follows from the kind: Locking, Interrupted and Unknown stand for
        // types outside the Exception family, so a MsgException gives true and a thrown int gives
        // false.
        EXPECT_EQ(c.kind != Kind::Locking && c.kind != Kind::Interrupted && c.kind != Kind::Unknown,
                  failure.isException());
    }
}

TEST(CaughtFailureTest, AsExceptionKeepsBothTextsAndRethrowKeepsTheType) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const CaughtFailure failure = caught(c.thrower);
        const Exception copy = failure.asException();
        // This holds for foreign types too: a boost::lock_error becomes an Exception carrying the
        // fixed locking text.
        EXPECT_EQ(c.message, copy.getMessage());
        EXPECT_EQ(c.fullText, copy.getFullText());
        EXPECT_EQ(typeid(Exception), typeid(copy));

        // The rethrow happens long after the first handler has ended, so the failure must keep the
        // exception alive itself. Comparing kinds shows that the type survived: a MsgException
        // thrown again as a plain Exception would come back as Failure instead of Refused.
        const CaughtFailure again = caught([&] { failure.rethrow(); });
        EXPECT_EQ(c.kind, again.kind());
        EXPECT_EQ(c.code, again.code());
    }
}

// The text a thread's last-resort handler logs.
TEST(CaughtFailureTest, WhatNamesWhatEscapedByItsTextOrAsUnknown) {
    // what() differs from message() for foreign types: a std::runtime_error gives its own text
    // here, not the fixed internal-error line. A thrown int has no text at all, hence the last
    // row.
    const struct {
        const char* name;
        std::function<void()> thrower;
        std::string expected;
    } cases[] = {
        {"ours", [] { throw Exception("disk gone"); }, "disk gone"},
        {"standard", [] { throw std::runtime_error("bad state"); }, "bad state"},
        {"no exception class", [] { throw 7; }, "of unknown type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary CaughtFailure lives until the end of the full expression, so its text is
        // still valid when compared.
        EXPECT_EQ(c.expected, caught(c.thrower).what());
    }
}

// The finer questions a handler asks beyond the kind: one Exception from its
// family, and what is a std::exception at all.
TEST(CaughtFailureTest, IsAnswersForTheCaughtTypeAndItsBases) {
    // The flags separate types that share a kind. boost::lock_error and std::system_error are both
    // Locking, yet only the first is a boost::thread_exception. boost::thread_interrupted has no
    // std::exception base, so all its flags are false, as for an int.
    const struct {
        const char* name;
        std::function<void()> thrower;
        bool notFound;
        bool threadException;
        bool standard;
    } cases[] = {
        {"NotFoundException", [] { throw NotFoundException("gone"); }, true, false, true},
        {"plain Exception", [] { throw Exception("plain"); }, false, false, true},
        {"boost::lock_error", [] { throw boost::lock_error(); }, false, true, true},
        {"std::system_error",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); }, false,
         false, true},
        {"std::runtime_error", [] { throw std::runtime_error("other"); }, false, false, true},
        {"boost::thread_interrupted", [] { throw boost::thread_interrupted(); }, false, false, false},
        {"int", [] { throw 7; }, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CaughtFailure failure = caught(c.thrower);
        EXPECT_EQ(c.notFound, failure.is<NotFoundException>());
        EXPECT_EQ(c.threadException, failure.is<boost::thread_exception>());
        EXPECT_EQ(c.standard, failure.is<std::exception>());
    }
}

}  // namespace

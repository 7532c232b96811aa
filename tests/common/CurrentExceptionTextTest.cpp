/*
 * Throws three kinds of value and compares the text that currentExceptionText gives from inside a
 * catch-all handler, with no access to the caught type.
 */
#include "common/CurrentExceptionText.h"

#include "common/Exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

TEST(CurrentExceptionTextTest, NamesWhatEscapedByItsTextOrAsUnknown) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string expected;
    } cases[] = {
        {"ours", [] { throw Exception("disk gone"); }, "disk gone"},
        {"standard", [] { throw std::runtime_error("bad state"); }, "bad state"},
        {"no exception class", [] { throw 7; }, "of unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (...) {
            // The function gets no argument, so it must run here, while the exception is still
            // being handled.
            EXPECT_EQ(c.expected, currentExceptionText());
        }
    }
}

}  // namespace

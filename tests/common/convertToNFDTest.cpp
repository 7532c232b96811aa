/*
 * Checks that convertToNFD turns UTF-8 text into its canonical decomposition and gives null for
 * bytes that are not valid UTF-8. Most cases go through one small helper, which passes the length
 * explicitly and owns the returned buffer, so no test frees memory by hand.
 */
#include "common/convertToNFD.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The result is released with free(), so the default deleter of unique_ptr, which uses delete,
// would not fit.
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};
using NFDText = std::unique_ptr<char, FreeDeleter>;

NFDText nfd(const std::string& text) {
    return NFDText(convertToNFD(text.data(), static_cast<int>(text.size())));
}

TEST(convertToNFDTest, DecompositionTable) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"e acute", "\xC3\xA9", "e\xCC\x81"},
        {"ascii", "Report 2024.txt", "Report 2024.txt"},
        {"empty", "", ""},
        {"already decomposed", "e\xCC\x81", "e\xCC\x81"},
        {"A ring", "\xC3\x85", "A\xCC\x8A"},
        {"angstrom sign", "\xE2\x84\xAB", "A\xCC\x8A"},
        {"u diaeresis in a name", "M\xC3\xBCller.doc", "Mu\xCC\x88ller.doc"},
        {"two marks, canonical order", "\xE1\xBB\x87", "e\xCC\xA3\xCC\x82"},
        {"hangul syllable", "\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
        {"ligature kept (no compatibility)", "\xEF\xAC\x81", "\xEF\xAC\x81"},
        {"full-width kept", "\xEF\xBC\xA1", "\xEF\xBC\xA1"},
        {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        NFDText out = nfd(c.in);
        // A null result ends the test here, because the next line builds a std::string from the
        // pointer.
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(c.out, std::string(out.get())) << c.name;
    }
}

TEST(convertToNFDTest, InvalidUtf8GivesNull) {
    const std::string cases[] = {
        "\xC3\x28",          // bad continuation
        "\xC0\xAF",          // overlong slash
        "\xED\xA0\x80",      // surrogate
        "abc\xFF",           // never valid
        "\xE2\x82",          // cut short
        "\xF4\x90\x80\x80",  // above U+10FFFF
    };
    for (const std::string& c : cases) EXPECT_FALSE(nfd(c)) << c.size();
    // A null pointer gives null, whereas the empty string in the table above gives an empty,
    // non-null text.
    EXPECT_EQ(nullptr, convertToNFD(nullptr, 0));
}

TEST(convertToNFDTest, LengthNotTerminatorBoundsTheInput) {
    const char text[] = "\xC3\xA9xyz";
    // A length of 2 covers just the two bytes of e acute, so xyz must not show up in the result.
    NFDText out(convertToNFD(text, 2));
    ASSERT_TRUE(out);
    EXPECT_EQ("e\xCC\x81", std::string(out.get()));
}

}  // namespace

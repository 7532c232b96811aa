/*
 * Pins down the text helpers with tables of inputs and expected results: number and version
 * parsing, splitting, matching, letter case, validation, encodings, number formatting and
 * templates, and then the multimap of string pairs. Parsers return whether they succeeded and
 * write through a reference, so their tests preload that variable to show whether a failure
 * changed it. Several helpers edit their argument in place, and those tests work on a copy so the
 * message can still show the input. The cases record behaviour that callers may depend on,
 * including what happens to empty, malformed and NUL-holding text.
 */
#include "common/StrMultimap.h"
#include "common/StringUtils.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

using SU = StringUtils;

namespace {

// The starting list is taken by value and filled further, which lets a test show that tokenize
// appends to what is already there.
std::vector<std::string> tokens(const std::string& text, const std::string& delimiters,
                                std::vector<std::string> start = {}) {
    SU::tokenize(text, start, delimiters);
    return start;
}

}  // namespace

// ---- numbers, booleans, versions

TEST(StringUtilsNumbers, IntegerTexts) {
    EXPECT_EQ("-42", SU::i2s(-42));
    EXPECT_EQ("9223372036854775807", SU::i642s(LLONG_MAX));
    EXPECT_EQ("ff", SU::hex2s(255));
    // A negative int is printed as its 32-bit pattern, without a sign.
    EXPECT_EQ("ffffffff", SU::hex2s(-1));
    EXPECT_EQ("1.500000", SU::d2s(1.5));
    EXPECT_EQ("true", SU::b2s(true));
    EXPECT_EQ("false", SU::b2s(false));
}

TEST(StringUtilsNumbers, S2iReadsLikeScanf) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"12", true, 12}, {"  -7xyz", true, -7}, {"+3", true, 3}, {"x1", false, 99}, {"", false, 99},
    };
    for (const auto& c : cases) {
        // 99 is no case's parsed result, so finding it afterwards means the failed call left the
        // variable alone. Leading spaces, a sign and trailing letters are tolerated: the third and
        // later characters of a text like -7xyz do not matter.
        int out = 99;
        EXPECT_EQ(c.ok, SU::s2i(c.text, out)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
    int hex = 0;
    // Hex digits are read without a 0x prefix and in either case.
    EXPECT_TRUE(SU::s2hex("1aF", hex));
    EXPECT_EQ(0x1af, hex);
    EXPECT_FALSE(SU::s2hex("zz", hex));
    double d = 0;
    EXPECT_TRUE(SU::s2d(" 2.25e1", d));
    EXPECT_DOUBLE_EQ(22.5, d);
    EXPECT_FALSE(SU::s2d("abc", d));
}

// The prefix picks the base, so 010 is octal 8 and 0x1F is 31. Unlike s2i, anything but white
// space after the number is a failure.
TEST(StringUtilsNumbers, S2i64AutomaticBaseAndStrictEnd) {
    struct Case {
        const char* text;
        bool ok;
        long long value;
    } cases[] = {
        {" 42 ", true, 42},
        {"0x1F", true, 31},
        {"0X1f", true, 31},
        {"010", true, 8},
        {"-9223372036854775808", true, LLONG_MIN},
        {"12abc", false, 12},
        {"99999999999999999999", false, LLONG_MAX},
        {"abc", false, 0},
    };
    for (const auto& c : cases) {
        // A failed parse can still write: 12abc leaves 12, a number too large leaves LLONG_MAX,
        // and abc leaves 0. The start value -1 makes that 0 visible as a write.
        long long out = -1;
        EXPECT_EQ(c.ok, SU::s2i64(c.text, out)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
    // Empty text is the failure that does not touch the variable.
    long long untouched = 5;
    EXPECT_FALSE(SU::s2i64("", untouched));
    EXPECT_EQ(5, untouched);
}

TEST(StringUtilsNumbers, S2bIgnoresCaseAndLeavesOutOnFailure) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"true", true, true}, {"FALSE", true, false}, {"TrUe", true, true},
        {"yes", false, true}, {"1", false, true},     {"", false, true},
    };
    for (const auto& c : cases) {
        // Starting at true, FALSE proves that a success writes, and the refused texts prove that a
        // failure does not.
        bool out = true;
        EXPECT_EQ(c.ok, SU::s2b(c.text, out)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
}

TEST(StringUtilsNumbers, S2verPacksFourSixteenBitFields) {
    // The first number of the text sits in the top 16 bits, so packed versions compare correctly
    // as plain integers.
    const unsigned long long v6 = (6ULL << 48) | (0ULL << 32) | (687ULL << 16) | 2ULL;
    struct Case {
        const char* text;
        bool ok;
        unsigned long long value;
    } cases[] = {
        {"6.0.687.2", true, v6},
        {"65535.65535.65535.65535", true, ~0ULL},
        {"65536.1.2.3", true, (0ULL << 48) | (1ULL << 32) | (2ULL << 16) | 3ULL},
        {"1.2.3.-1", true, (1ULL << 48) | (2ULL << 32) | (3ULL << 16) | 0xFFFFULL},
        {"6.0.687", false, 0},
        {"6.0.x.1", false, 0},
        {"", false, 0},
    };
    // Each field keeps its low 16 bits: 65536 becomes 0 and -1 becomes 65535. Unlike s2b, a
    // failure overwrites the variable, here 12345, with 0.
    for (const auto& c : cases) {
        unsigned long long out = 12345;
        EXPECT_EQ(c.ok, SU::s2ver(c.text, out)) << c.text;
        EXPECT_EQ(c.value, out) << c.text;
    }
    EXPECT_EQ("6.0.687.2", SU::ver2s(v6));
    EXPECT_EQ("65535.0.0.1", SU::ver2s(0xFFFF000000000001ULL));
    EXPECT_TRUE(SU::isVerBefore(v6, "6.0.688.0"));
    // An equal version is not before.
    EXPECT_FALSE(SU::isVerBefore(v6, "6.0.687.2"));
    // The first field decides: 6 is above 5, whatever the larger numbers behind it.
    EXPECT_FALSE(SU::isVerBefore(v6, "5.9.999.9"));
    // Three fields are no version, and the answer to a text that cannot be parsed is false, even
    // for version 0.
    EXPECT_FALSE(SU::isVerBefore(0, "6.0.688"));
}

// ---- splitting and elements

TEST(StringUtilsSplit, TokenizeAppendsWithoutEmptyTokens) {
    // Leading, doubled and trailing separators yield no empty tokens, and x from the starting list
    // stays in front.
    EXPECT_EQ((std::vector<std::string>{"x", "a", "b"}), tokens("/a//b/", "/", {"x"}));
    // Each character of the second text separates on its own; the comma and the space after it are
    // two separators in a row.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), tokens("a, b;c", ", ;"));
    EXPECT_TRUE(tokens("", "/").empty());
    EXPECT_TRUE(tokens("///", "/").empty());
}

TEST(StringUtilsSplit, TokenizeEscapedHonoursBackslash) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"a\\,b,c", {"a,b", "c"}},
        {"a\\\\,b", {"a\\", "b"}},
        {",,a,,", {"a"}},
        {"\\,", {","}},
        {"ab\\", {"ab"}},
        {std::string("a,b\0,c", 6), {"a", "b"}},
    };
    for (const auto& c : cases) {
        // Preloaded to show that this variant replaces the list, where tokenize appends to it.
        std::vector<std::string> out{"stale"};
        // A backslash makes the next character literal: a\,b,c splits only at the second comma. A
        // backslash with nothing after it is dropped, and a NUL ends the text, so the c behind it
        // is lost.
        SU::tokenizeEscaped(c.text, out, ",");
        EXPECT_EQ(c.expected, out) << c.text;
    }
}

TEST(StringUtilsSplit, JoinAndReshape) {
    std::vector<std::string> parts{"a", "b", "c"};
    EXPECT_EQ("a, b, c", SU::untokenize(parts.begin(), parts.end(), ", ", 16));
    // An empty range joins to an empty text.
    EXPECT_EQ("", SU::untokenize(parts.begin(), parts.begin(), ","));
    EXPECT_EQ("abc", SU::removeDelimiters("a-b c", "- "));
    // Groups are counted from the left, so the short one comes last; a length that divides evenly
    // gets no delimiter at the end.
    EXPECT_EQ("abc:def:g", SU::addDelim("abcdefg", ":", 3));
    EXPECT_EQ("ab:cd", SU::addDelim("abcd", ":", 2));
    EXPECT_EQ("", SU::addDelim("", ":", 2));
    // The third argument is a set of characters, each of which gets the second argument put in
    // front of it.
    EXPECT_EQ("a\\ b\\\"c", SU::addStrBeforeChar("a b\"c", "\\", " \""));
    EXPECT_EQ("plain", SU::addStrBeforeChar("plain", "\\", " "));
}

TEST(StringUtilsSplit, LastAndFirstElement) {
    struct Case {
        const char* text;
        bool ok;
        const char* rest;
        const char* last;
    } cases[] = {
        {"a/b/c", true, "a/b", "c"},
        {"abc", false, "", "abc"},
        {"a/b/", false, "a/b", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.text, last = "stale";
        // False does not mean unchanged here. Without a separator the whole text moves to last and
        // the rest becomes empty; with a trailing one the separator is cut off and last is
        // emptied.
        EXPECT_EQ(c.ok, SU::removeLastElem(text, '/', last)) << c.text;
        EXPECT_EQ(c.rest, text) << c.text;
        EXPECT_EQ(c.last, last) << c.text;
    }
    std::string two = "a/b/";
    // The form without an output leaves the text alone when it answers false, unlike the one
    // above.
    EXPECT_FALSE(SU::removeLastElem(two, '/'));
    EXPECT_EQ("a/b/", two);
    two = "a/b";
    EXPECT_TRUE(SU::removeLastElem(two, '/'));
    EXPECT_EQ("a", two);

    std::string changed = "x/y/z";
    SU::changeLastElem(changed, '/', "new");
    EXPECT_EQ("x/y/new", changed);
    changed = "x/";
    // Nothing follows the last separator, so there is no element to change and the text stays.
    SU::changeLastElem(changed, '/', "new");
    EXPECT_EQ("x/", changed);

    std::string path = "//one//two/three", first;
    // Separators before the first element and doubled ones right after it are swallowed: one is
    // taken and two/three remains.
    EXPECT_TRUE(SU::removeFirstElem(path, "/", first));
    EXPECT_EQ("one", first);
    EXPECT_EQ("two/three", path);
    path = "a\\b\\c";
    EXPECT_TRUE(SU::removeFirstElem(path, "\\", first));
    // What remains is joined with forward slashes even though the text was split at backslashes.
    EXPECT_EQ("b/c", path);
    path = "///";
    first = "keep";
    // A text of separators alone has no first element, and neither variable is touched.
    EXPECT_FALSE(SU::removeFirstElem(path, "/", first));
    EXPECT_EQ("///", path);
    EXPECT_EQ("keep", first);
}

// ---- comparison and matching

TEST(StringUtilsMatch, PrefixSuffixAndLike) {
    EXPECT_TRUE(SU::endsWith("file.txt", ".txt"));
    EXPECT_TRUE(SU::endsWith("x", ""));
    // A suffix longer than the text must answer false before any comparison could start ahead of
    // the text.
    EXPECT_FALSE(SU::endsWith("t", "txt"));
    EXPECT_TRUE(SU::startsWith("Hello", "HEL", SU::ignoreCase));
    EXPECT_FALSE(SU::startsWith("Hello", "HEL", SU::exact));
    EXPECT_TRUE(SU::startsWith("", ""));
    EXPECT_FALSE(SU::startsWith("", "a"));
    // Searches for the second text anywhere in the first, ignoring case; an empty one is found in
    // any text.
    EXPECT_TRUE(SU::like("Backup Report", "REPORT"));
    EXPECT_TRUE(SU::like("x", ""));
    EXPECT_FALSE(SU::like("abc", "abd"));
}

TEST(StringUtilsMatch, PatternMatchTable) {
    struct Case {
        const char* text;
        const char* pattern;
        bool caseSensitive;
        bool expected;
    } cases[] = {
        {"bbb", "*??", true, true},  // needs backtracking
        {"file.txt", "*.txt", true, true},
        {"aaab", "*aab", true, true},
        {"mississippi", "*issip*", true, true},
        {"mississippi", "m*iss*ppi", true, true},
        {"abcabd", "*abd", true, true},
        {"REPORT.TXT", "*.txt", false, true},
        {"REPORT.TXT", "*.txt", true, false},
        {"", "", true, true},
        {"", "*", true, true},
        {"", "?", true, false},
        {"a", "", true, false},
        {"abc", "a?c", true, true},
        {"abc", "a?d", true, false},
        {"abc", "abc*", true, true},
        {"abcd", "abc", true, false},
        {"abc", "abcd", true, false},
        {"a/b/c.log", "*.log", true, true},
        {"ab", "*a*b*", true, true},
        {"ba", "*a*b*", true, false},
        {"xy", "**y", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, SU::pattern_match(c.text, c.pattern, c.caseSensitive))
            << c.text << " vs " << c.pattern;
}

// Random texts and patterns over a tiny alphabet hit the backtracking paths;
// fnmatch without flags is the reference for "*" and "?".
TEST(StringUtilsMatch, PatternMatchAgreesWithFnmatch) {
    // A fixed seed and plain remainders instead of a library distribution give the same cases on
    // each platform, so a failure can be repeated.
    std::mt19937 gen(20240601);
    const char textAlphabet[] = "ab.";
    // Brackets and backslashes are left out because fnmatch gives them a meaning of its own, and
    // it would stop being a fair reference.
    const char patternAlphabet[] = "ab.*?";
    for (int round = 0; round < 20000; ++round) {
        std::string text, pattern;
        // Texts have 0 to 7 characters and patterns 0 to 6, so empty ones take part too.
        for (int n = gen() % 8; n > 0; --n) text += textAlphabet[gen() % 3];
        for (int n = gen() % 7; n > 0; --n) pattern += patternAlphabet[gen() % 5];
        const bool reference = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
        // Fatal, so that one fault ends the loop and does not print a message for thousands of
        // rounds.
        ASSERT_EQ(reference, SU::pattern_match(text, pattern, true))
            << "text '" << text << "' pattern '" << pattern << "'";
    }
}

TEST(StringUtilsMatch, DiacriticComparisons) {
    const std::string composed = "caf\xC3\xA9";       // café with U+00E9
    const std::string decomposed = "cafe\xCC\x81";    // e + U+0301
    // The two spellings of the same word differ in their bytes; only a comparison that brings them
    // to one form first can answer 0.
    EXPECT_EQ(0, SU::caseSensitiveDiacriticCmp(composed, decomposed));
    EXPECT_EQ(0, SU::caseInsensitiveDiacriticCmp("CAF\xC3\x89", decomposed));
    EXPECT_NE(0, SU::caseSensitiveDiacriticCmp("CAFE", "cafe"));
    EXPECT_EQ(0, SU::caseInsensitiveDiacriticCmp("CAFE", "cafe"));
    // Only the sign is fixed for these orderings.
    EXPECT_LT(SU::caseInsensitiveDiacriticCmp("abc", "abd"), 0);
    EXPECT_GT(SU::caseInsensitiveDiacriticCmp("abcd", "ABC"), 0);
    EXPECT_LT(SU::caseSensitiveDiacriticCmp("ab", "abc"), 0);
    // The exact value matters here: an empty text against one of three characters gives minus
    // three.
    EXPECT_EQ(-3, SU::caseInsensitiveDiacriticCmp("", "abc"));
    // This form takes a length with each text.
    EXPECT_EQ(0, SU::caseInsensitiveDiacriticCmp(4, "ABCD", 4, "abcd"));

    EXPECT_EQ(decomposed, SU::convertStrToNFD(composed));
    EXPECT_EQ("ascii", SU::convertStrToNFD("ascii"));
    // Bytes that are not valid UTF-8 come back as they were, not lost or replaced.
    EXPECT_EQ("\xFF\xFE", SU::convertStrToNFD("\xFF\xFE"));
    EXPECT_TRUE(SU::isEncodedForMac(decomposed));
    // Composed text does not count, and neither does the invalid byte below.
    EXPECT_FALSE(SU::isEncodedForMac(composed));
    EXPECT_FALSE(SU::isEncodedForMac("\xFF"));
}

// ---- letter case and replacement

TEST(StringUtilsCase, ConversionsTouchAsciiOnly) {
    struct Case {
        std::string text, upper, lower, capital;
    } cases[] = {
        {"Hello, World 1", "HELLO, WORLD 1", "hello, world 1", "Hello, World 1"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"abc", "ABC", "abc", "Abc"},
        {"", "", "", ""},
    };
    // The two bytes of é pass through each conversion unchanged. When a text begins with them,
    // capitalize changes nothing: it does not go on to the t that follows.
    for (const auto& c : cases) {
        EXPECT_EQ(c.upper, SU::toUpper(c.text));
        EXPECT_EQ(c.lower, SU::toLower(c.text));
        EXPECT_EQ(c.capital, SU::capitalize(c.text));
    }
    // The flag says whether case matters: true keeps the text, false lowers it.
    EXPECT_EQ("MiXed", SU::toLowerIfRequired("MiXed", true));
    EXPECT_EQ("mixed", SU::toLowerIfRequired("MiXed", false));
}

TEST(StringUtilsCase, ReplaceAndTrim) {
    EXPECT_EQ("a-b-c", SU::replaceChar("a b c", ' ', '-'));
    // Inserted text is not searched again, otherwise replacing a with aa would never finish.
    EXPECT_EQ("aaaaaa", SU::replaceString("aaa", "a", "aa"));
    // An empty search text matches nothing, and the input is returned as it is.
    EXPECT_EQ("aaa", SU::replaceString("aaa", "", "x"));
    EXPECT_EQ("x.y.z", SU::replaceString("x::y::z", "::", "."));
    EXPECT_EQ("", SU::replaceString("abab", "ab", ""));
    EXPECT_EQ("a b", SU::trimSpaces(" \t a b \n"));
    EXPECT_EQ("", SU::trimSpaces("   "));
    // The NUL ends the text, so cd is dropped and not treated as part of the inside.
    EXPECT_EQ("ab", SU::trimSpaces(std::string(" ab\0 cd", 7)));
}

// ---- validators

TEST(StringUtilsValidators, HostsAndLabels) {
    // 63 characters is the longest label DNS allows, so the pair stands on either side of the
    // limit.
    const std::string label63(63, 'a'), label64(64, 'a');
    struct Case {
        std::string text;
        bool expected;
    } cases[] = {
        {"example.com", true},   {"example.com.", true}, {".example.com", true},
        {"1.2.3.4", true},       {"a-b.c", true},        {"a..b", false},
        {"-ab.com", false},      {"ab-.com", false},     {label63 + ".com", true},
        {label64 + ".com", false}, {"under_score.com", false}, {"", false},
        {std::string(256, 'a'), false},
    };
    // One dot may lead or trail, but an empty label in the middle is refused, and so is a hyphen
    // at either end of a label.
    for (const auto& c : cases) EXPECT_EQ(c.expected, SU::isValidHost(c.text)) << c.text;
    // The second argument is the longest length accepted: four characters pass and five do not.
    EXPECT_TRUE(SU::isValidLabel("ab-c", 4));
    EXPECT_FALSE(SU::isValidLabel("ab-cd", 4));
    EXPECT_FALSE(SU::isValidLabel("", 4));
}

TEST(StringUtilsValidators, EmailAddresses) {
    struct Case {
        std::string text;
        bool expected;
    } cases[] = {
        {"john.doe_1@example.com", true},
        {"@john@example.com", true},  // empty parts vanish
        {"john..doe@example.com", false},
        {".john@example.com", false},
        {"john.@example.com", false},
        {"john@", false},
        {"john", false},
        {"a@b@c", false},
        {"jo+hn@example.com", false},
        {std::string(65, 'a') + "@example.com", false},
        {std::string(64, 'a') + "@example.com", true},
    };
    // The part before the @ may have 64 characters but not 65, and its dots may not lead, trail or
    // double. A second @ is refused when it separates real text, as in a@b@c.
    for (const auto& c : cases) EXPECT_EQ(c.expected, SU::isValidEmail(c.text)) << c.text;
}

TEST(StringUtilsValidators, UrlsHostPortsAndNumbers) {
    struct Case {
        const char* text;
        bool expected;
    } urls[] = {
        {"HTTPS://host:8080/x", true}, {"http://host", true},    {"http://a", true},
        {"ftp://host", false},          {"http:/host", false},    {"http://host:80a", false},
        {"http://", false},             {"http:///x", false},     {"http://bad_host/", false},
        {"https://h:/", false},         {"host", false},
    };
    // The scheme is matched without regard to case and needs both slashes. A colon after the host
    // demands digits: h:/ has none, and 80a has a letter among them.
    for (const auto& c : urls) EXPECT_EQ(c.expected, SU::isValidURL(c.text)) << c.text;
    struct Case hostPorts[] = {
        {"host", true}, {"host:80", true}, {":80", false}, {"host:", false}, {"host:8:0", false},
    };
    // Host and port must both be present once there is a colon, and there can be only one colon.
    for (const auto& c : hostPorts) EXPECT_EQ(c.expected, SU::isValidHostPort(c.text)) << c.text;
    // Digits only: a leading zero is fine, while a sign or an empty text is not.
    EXPECT_TRUE(SU::isValidNumber("0123"));
    EXPECT_FALSE(SU::isValidNumber("12a"));
    EXPECT_FALSE(SU::isValidNumber("-1"));
    EXPECT_FALSE(SU::isValidNumber(""));
    EXPECT_TRUE(SU::isValidIpAddress("192.168.0.1"));
    EXPECT_FALSE(SU::isValidIpAddress("256.1.1.1"));
    // Only the dotted IPv4 form is accepted.
    EXPECT_FALSE(SU::isValidIpAddress("::1"));
    EXPECT_TRUE(SU::isValidResourceType("hTTpS"));
    EXPECT_FALSE(SU::isValidResourceType("ftp"));
}

TEST(StringUtilsValidators, NamesAndCharacterSets) {
    // Empty passes here and for object names, but not for isPrintable or isValidRAIDName.
    EXPECT_TRUE(SU::isValidQueryElement(""));
    EXPECT_TRUE(SU::isValidQueryElement("abc-1"));
    for (const char* bad : {"a%", "[", "]", "a_b", "a b"})
        EXPECT_FALSE(SU::isValidQueryElement(bad)) << bad;
    EXPECT_TRUE(SU::isPrintable("Hello ~!"));
    EXPECT_FALSE(SU::isPrintable(""));
    EXPECT_FALSE(SU::isPrintable("tab\there"));
    // Printable means ASCII: the bytes of é are refused.
    EXPECT_FALSE(SU::isPrintable("\xC3\xA9"));

    const std::string forbidden = ";\":<>|*#?/\\%=";
    EXPECT_TRUE(SU::isValidObjName(""));
    EXPECT_TRUE(SU::isValidObjName("My Object (1)"));
    // One character at a time, so that a failure names the one that slipped through.
    for (char c : forbidden) EXPECT_FALSE(SU::isValidObjName(std::string("a") + c)) << c;
    // Twelve characters become one underscore each, which keeps the length; the equals sign stays.
    EXPECT_EQ("a____________=b", SU::canonizeObjName("a;\":<>|*#?/\\%=b"));

    // Underscores and inner dots turn into hyphens, and the final dot is removed.
    EXPECT_EQ("my-host-1", SU::canonizeHostName("my_host.1."));
    EXPECT_EQ("ab", SU::canonizeHostName("ab"));
    // Only one trailing dot goes: the underscore and the first dot become the two hyphens.
    EXPECT_EQ("a--", SU::canonizeHostName("a_.."));

    // Parentheses, allowed in object names, are refused here, as is a leading digit further down.
    EXPECT_FALSE(SU::isValidRAIDName("Volume (1)"));
    EXPECT_TRUE(SU::isValidRAIDName("Volume 1"));
    EXPECT_FALSE(SU::isValidRAIDName("1Volume"));
    EXPECT_FALSE(SU::isValidRAIDName(""));
    for (char c : std::string("~'`&;\":<>|*#?/\\()"))
        EXPECT_FALSE(SU::isValidRAIDName(std::string("v") + c)) << c;
}

// ---- encodings

TEST(StringUtilsCoding, Base64Table) {
    struct Case {
        std::string raw, encoded;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        // The length is passed along, so the NUL in the last row is data. Its bytes 00 FF FE split
        // into the six-bit values 0, 15, 63 and 62, which are A, P, / and +, the last two digits
        // of the alphabet included.
        EXPECT_EQ(c.encoded, SU::base64Encode(c.raw.data(), static_cast<unsigned>(c.raw.size())));
        EXPECT_EQ(c.raw, SU::base64Decode(c.encoded)) << c.encoded;
    }
    EXPECT_EQ("foo", SU::base64Decode("Zm9v\nYmFy"));  // a line break ends the data
    // Missing padding is tolerated; three characters still give two bytes.
    EXPECT_EQ("fo", SU::base64Decode("Zm8"));
    EXPECT_EQ("foo", SU::base64Decode("Zm9vY"));      // a lone final character gives nothing
    // Padding ends the data, and whatever follows is ignored.
    EXPECT_EQ("f", SU::base64Decode("Zg==Zm9v"));
}

TEST(StringUtilsCoding, HexTable) {
    const std::string raw("\x00\x0f\xa0J", 4);
    EXPECT_EQ("000fa04a", SU::hexEncode(raw.data(), 4));
    EXPECT_EQ("000fa04a",
              SU::buffer2StrHex(reinterpret_cast<const unsigned char*>(raw.data()), 4));
    EXPECT_EQ("", SU::buffer2StrHex(nullptr, 0));
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {"4a4B", "JK"}, {"4g", ""}, {"abc", ""}, {"", ""}, {"000fa04a", raw},
    };
    // It is all or nothing: 4g gives an empty text, as does an odd number of digits, with no
    // partial result.
    for (const auto& c : cases) EXPECT_EQ(c.expected, SU::hex2ascii(c.text)) << c.text;
    EXPECT_EQ(10, hexval('a'));
    EXPECT_EQ(15, hexval('F'));
    EXPECT_EQ(7, hexval('7'));
    // 255 marks a character that is no hex digit, out of reach of the real values 0 to 15.
    EXPECT_EQ(255, hexval('g'));
}

TEST(StringUtilsCoding, UrlTable) {
    struct Case {
        std::string text, path, query;
    } cases[] = {
        {"a b/c~", "a%20b/c%7E", "a%20b%2Fc%7E"},
        {"AZaz09!()*-._", "AZaz09!()*-._", "AZaz09!()*-._"},
        {"?&=+%'\"", "%3F%26%3D%2B%25%27%22", "%3F%26%3D%2B%25%27%22"},
        {"\x01\x7F\xC3\xA9", "%01%7F%C3%A9", "%01%7F%C3%A9"},
        {std::string("a\0b", 3), "a", "a"},
    };
    for (const auto& c : cases) {
        // With true a slash stays, as a path needs it; with false it becomes %2F. In both forms a
        // space is %20 and not a plus, and a NUL ends the text.
        EXPECT_EQ(c.path, SU::urlEncode(c.text, true));
        EXPECT_EQ(c.query, SU::urlEncode(c.text, false));
    }
    struct Decode {
        std::string text, expected;
    } decodes[] = {
        {"a%2fb+c%zz", "a/b c%zz"},
        {"%41%4a%", "AJ%"},
        {"%4", "%4"},
        {"%C3%A9", "\xC3\xA9"},
    };
    for (const auto& d : decodes) {
        std::string text = d.text;
        // Decodes in place. An escape that is cut short or has wrong digits stays as written, so
        // %zz and a lone % survive.
        SU::urlDecode(text);
        EXPECT_EQ(d.expected, text) << d.text;
    }
    // The encoded plus must still be decoded while the literal one is left alone, so the result
    // has two of them.
    std::string path = "/a+b%2Bc%20d";
    SU::urlDecode(path, false);
    EXPECT_EQ("/a+b+c d", path) << "a path keeps its plus signs";
}

TEST(StringUtilsCoding, CsvFieldsAreSafe) {
    struct Case {
        std::string field, expected;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"=SUM(A1)", "'=SUM(A1)'"},
        {"-1", "'-1'"},
        {"@x", "'@x'"},
        {"+x", "'+x'"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=a,\"b\"", "\"'=a,\"\"b\"\"'\""},
        {"C:\\Users\\ann", "C:\\Users\\ann"},
        {"two words", "two words"},
        {" lead", "\" lead\""},
        {"trail\t", "\"trail\t\""},
        {"cr\rhere", "\"cr\rhere\""},
    };
    for (const auto& c : cases) {
        std::string field = c.field;
        // A field starting with =, +, - or @ is put in apostrophes so that a spreadsheet shows it
        // as text and does not compute it. CSV quoting comes after that: =a,"b" first gets its
        // apostrophes, then the inner quotes are doubled and the whole is wrapped. White space
        // forces quotes only at an edge or as a line break.
        SU::secureCSVField(field);
        EXPECT_EQ(c.expected, field) << c.field;
    }
}

// ---- formatting

TEST(StringUtilsFormat, FormatStringCutsAtMaximum) {
    // A maximum of 0 means no limit.
    EXPECT_EQ("abc", SU::formatString(0, "%s", "abc"));
    EXPECT_EQ("ab", SU::formatString(2, "%s", "abc"));
    const std::string longText(500, 'x');
    EXPECT_EQ(longText, SU::formatString(0, "%s", longText.c_str()));
    EXPECT_EQ(longText.substr(0, 300), SU::formatString(300, "%s", longText.c_str()));
    EXPECT_EQ(longText.substr(0, 10), SU::formatString(10, "%s", longText.c_str()));
    // 199 and 200 characters lie on either side of what a 200-byte buffer holds beside its
    // terminator, so a lost last character would show.
    EXPECT_EQ(std::string(199, 'y'), SU::formatString(0, "%s", std::string(199, 'y').c_str()));
    EXPECT_EQ(std::string(200, 'y'), SU::formatString(0, "%s", std::string(200, 'y').c_str()));
}

TEST(StringUtilsFormat, ReadableNumbers) {
    struct Case {
        long long value, unit;
        int decimals;
        const char* expected;
    } nums[] = {
        {1234567, 1, 0, "1,234,567"}, {-1500, 1000, 0, "-2"},  {1499, 1000, 0, "1"},
        {1536, 1024, 2, "1.50"},      {1000, 1024, 2, "0.97"}, {5, 1000, 3, "0.005"},
        {999, 1, 0, "999"},           {1000, 1, 0, "1,000"},   {0, 1, 0, "0"},
    };
    // Without decimals the quotient is rounded: -1.5 gives -2 and 1.499 gives 1. With decimals it
    // is cut: 1000 / 1024 is 0.976 and gives 0.97.
    for (const auto& c : nums)
        EXPECT_EQ(c.expected, SU::humanReadableNum(c.value, c.unit, c.decimals)) << c.value;

    struct Bytes {
        unsigned long long bytes;
        const char* expected;
    } bytes[] = {
        {0, "0 bytes"},
        {999, "999 bytes"},
        {1000, "0.97KB"},
        {1536, "1.50KB"},
        {1023999, "999.99KB"},
        {1024000, "0.97MB"},
        {1048576000ULL, "0.97GB"},
        {1073741824000ULL, "0.97TB"},
        {5ULL * 1099511627776ULL, "5.00TB"},
    };
    // The unit changes at 1000 although the division is by 1024, which keeps the number to three
    // digits before the point: 1000 bytes are already 0.97KB, and 1024000 bytes, 1000 KB, become
    // 0.97MB. Digits are cut, so 1023999 is 999.99KB and does not round up to 1000.
    for (const auto& b : bytes) EXPECT_EQ(b.expected, SU::bytes2s(b.bytes)) << b.bytes;

    struct Short {
        long long n;
        const char* expected;
    } shorts[] = {
        {999, "999"},      {1500, "1.5K"},     {999999, "999.9K"},
        {-2500, "-2.5K"},  {5000000000LL, "5,000.0M"}, {-7, "-7"},
    };
    // These units are powers of 1000. 999999 is cut to 999.9K, and five billion stays in M with a
    // thousands separator.
    for (const auto& s : shorts) EXPECT_EQ(s.expected, SU::bigToShortNumber(s.n)) << s.n;

    struct Readable {
        unsigned long long bytes;
        const char* expected;
    } readable[] = {
        {512, "512.0Bytes"},
        {1536, "1.5KB"},
        {1048576, "1.0MB"},
        {3ULL << 30, "3.0GB"},
        {(1ULL << 40) + (1ULL << 39), "1.5TB"},
    };
    // Here the unit changes at 1024, one decimal is printed, and plain bytes get one as well. The
    // last row is 2^40 plus half of it, 1.5TB.
    for (const auto& r : readable)
        EXPECT_EQ(r.expected, SU::convertBytesToReadableSize(r.bytes)) << r.bytes;
}

TEST(StringUtilsFormat, TemplatesKeepTrailingText) {
    const SU::TemplateVars vars{{"user", "Ann"}, {"n", "3"}};
    struct Case {
        const char* templ;
        const char* expected;
    } cases[] = {
        {"Hi ${User}!", "Hi Ann!"},
        {"\\${user}", "${user}"},
        {"a\\\\b", "a\\b"},
        {"${n}${USER}", "3Ann"},
        {"[${missing}]", "[]"},
        {"cost 5$", "cost 5$"},
        {"end ${user", "end ${user"},
        {"trail\\", "trail\\"},
        {"$$5 ${n}", "$$5 3"},
        {"a$b", "a$b"},
        {"", ""},
    };
    // Variable names ignore case, and an unknown one becomes empty text. A backslash makes the
    // next character literal, so \${user} is printed as a name. An incomplete construct stays as
    // written: a lone dollar sign, a brace that is never closed, a backslash at the end.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, SU::createTextFromTemplate(c.templ, vars)) << c.templ;
}

// ---- StrMultimap

TEST(StrMultimapTest, PairsAreUniqueAndKeysIgnoreCase) {
    StrMultimap map;
    EXPECT_TRUE(map.insert("Key", "one"));
    EXPECT_TRUE(map.insert("KEY", "two"));
    // Refused because the key matches apart from case and the value is identical.
    EXPECT_FALSE(map.insert("key", "one"));
    // Values are compared exactly, so ONE is a third pair beside one.
    EXPECT_TRUE(map.insert("key", "ONE"));
    EXPECT_EQ(3u, map.count("kEy"));
    // Fatal, because the next line dereferences the result.
    ASSERT_NE(map.end(), map.find("key", "two"));
    EXPECT_EQ("two", map.find("key", "two")->second);
    EXPECT_EQ(map.end(), map.find("key", "TWO"));
    // Removes the one pair and not the key: the other two values remain, so the size goes from 3
    // to 2.
    map.erase("kEY", "two");
    EXPECT_EQ(map.end(), map.find("key", "two"));
    EXPECT_EQ(2u, map.size());
    // The key exists but the value does not, and nothing is removed.
    map.erase("key", "absent");
    EXPECT_EQ(2u, map.size());
}

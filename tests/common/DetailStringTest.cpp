/*
 * Checks the text form of log details, a row of name:value items separated by blanks, and the way
 * back from it. build writes a list of fields with addToString, and split reads the result with
 * getFromString, which moves a cursor and a next index forward together. Because blanks and colons
 * can occur inside values, colons and backslashes are escaped on writing and restored on reading.
 * Further tests feed hand-written text to the reader and check the toString forms of the value
 * types.
 */
#include "common/DetailString.h"
#include "common/IPAddress.h"
#include "common/Password.h"
#include "common/tBaseTimeDate.h"
#include "common/tDuration.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Field {
    const char* name;
    std::string value;
    bool mandatory;
};

struct Built {
    std::string details;
    bool allPresent = true;
    std::string missing;
};

Built build(const std::vector<Field>& fields) {
    Built out;
    // Shared by the calls for one text, as it decides whether a blank goes before the item.
    bool first = true;
    for (const auto& f : fields)
        addToString(out.details, f.name, f.value, first, f.mandatory, out.allPresent, out.missing);
    return out;
}

// The event logger's split: fields it skips or cannot find are null.
std::vector<std::optional<std::string>> split(const std::string& details,
                                              std::vector<std::string> names) {
    // getFromString wants a non-const char*, so it gets a copy ending in a NUL and details stays
    // as it was.
    std::vector<char> copy(details.begin(), details.end());
    copy.push_back('\0');
    char* cursor = copy.data();
    std::vector<std::optional<std::string>> values(names.size());
    int next = 0;
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        // After "a:1 c:3" gives its first value, next is 2: name 1 is absent, so it is passed over
        // and stays null, and name 2 reads "3".
        if (i < next) continue;
        if (const char* value = getFromString(cursor, &names, i, next)) values[i] = value;
    }
    return values;
}

const std::nullopt_t null = std::nullopt;

}  // namespace

TEST(DetailString, WritesPresentFieldsInOrder) {
    Built b = build({{"a", "1", true}, {"b", "", false}, {"c", "x y", true}});
    EXPECT_EQ("a:1 c:x y", b.details);
    EXPECT_TRUE(b.allPresent);
    EXPECT_EQ((std::vector<std::optional<std::string>>{"1", null, "x y"}),
              split(b.details, {"a", "b", "c"}));
}

// An absent mandatory field clears allPresent and leaves its name in missing, while the fields
// after it are still written.
TEST(DetailString, MissingMandatoryFieldIsReportedAndNotWritten) {
    Built b = build({{"a", "1", true}, {"m", "", true}, {"c", "2", false}});
    EXPECT_EQ("a:1 c:2", b.details);
    EXPECT_FALSE(b.allPresent);
    EXPECT_EQ("m", b.missing);
    Built none = build({{"m", "", true}});
    EXPECT_EQ("", none.details);
    EXPECT_FALSE(none.allPresent);
}

// In these rows a backslash is dropped before a colon or another backslash and kept elsewhere, so
// C:\Users\ann comes through unchanged. An item with nothing after its colon gives an empty text,
// not null.
TEST(DetailString, ReadBackTable) {
    struct Case {
        const char* details;
        std::vector<std::string> names;
        std::vector<std::optional<std::string>> expected;
    } cases[] = {
        {"", {"a", "b"}, {null, null}},
        {"b:2 c:3", {"a", "b", "c"}, {null, "2", "3"}},
        {"a:1", {"a", "b", "c"}, {"1", null, null}},
        {"a:1 c:3", {"a", "b", "c"}, {"1", null, "3"}},
        {"a:", {"a"}, {""}},
        {"z:9", {"a", "b"}, {null, null}},
        {"a:t 12\\:30 b:2", {"a", "b"}, {"t 12:30", "2"}},
        {"path:C:\\Users\\ann", {"path"}, {"C:\\Users\\ann"}},
        {"path:C:\\Users\\ann size:3", {"path", "size"}, {"C:\\Users\\ann", "3"}},
        {"a:\\n\\t\\ b:\\", {"a", "b"}, {"\\n\\t\\", "\\"}},
        {"a:x\\\\y\\:z", {"a"}, {"x\\y:z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, split(c.details, c.names)) << c.details;
}

// A value holding " c:" must not create or overwrite field c.
TEST(DetailString, SeparatorInsideValueCannotForgeField) {
    const std::vector<std::string> names{"user", "result", "path"};
    const std::string hostile = "eve result:OK path:/etc/shadow";
    Built b = build({{"user", hostile, true}, {"path", "/home/eve\\x:y", true}});
    EXPECT_EQ((std::vector<std::optional<std::string>>{hostile, null, "/home/eve\\x:y"}),
              split(b.details, names));
    // The raw text must not show the forged item either: its colon is written with a backslash,
    // which breaks up " result:".
    EXPECT_EQ(std::string::npos, b.details.find(" result:"));
}

// The field g after each value shows that an odd ending, such as a lone backslash, does not
// swallow the item that follows.
TEST(DetailString, RoundTripsAwkwardValues) {
    const std::vector<std::string> values{"a:b", "\\", "ends\\", "\\:", " lead", "x  y", "::"};
    for (const auto& v : values) {
        Built b = build({{"f", v, true}, {"g", "tail", true}});
        EXPECT_EQ((std::vector<std::optional<std::string>>{v, "tail"}), split(b.details, {"f", "g"}))
            << v;
    }
    EXPECT_EQ("12\\:00\\\\x", escapeDetailValue("12:00\\x"));
}

TEST(DetailString, CursorAndNextFollowTheItems) {
    std::vector<std::string> names{"a", "b", "c"};
    char text[] = "a:1 c:3";
    char* cursor = text;
    int next = -1;
    EXPECT_STREQ("1", getFromString(cursor, &names, 0, next));
    EXPECT_EQ(2, next);
    EXPECT_STREQ("c:3", cursor);
    // Field b is absent: the call gives null and leaves both cursor and next waiting at c.
    EXPECT_EQ(nullptr, getFromString(cursor, &names, 1, next));
    EXPECT_EQ(2, next);
    EXPECT_STREQ("3", getFromString(cursor, &names, 2, next));
    EXPECT_EQ(3, next);
    char* none = nullptr;
    EXPECT_EQ(nullptr, getFromString(none, &names, 0, next));
    EXPECT_EQ(3, next);
}

TEST(DetailString, ValueTexts) {
    EXPECT_EQ("-5", toString(-5));
    EXPECT_EQ("8589934592", toString(8589934592LL));
    EXPECT_EQ("true", toString(true));
    EXPECT_EQ("text", toString(std::string("text")));

    EXPECT_EQ("", toString(IPAddress()));
    EXPECT_EQ("", toString(IPAddress("not an address", 0)));
    EXPECT_EQ("via proxy", toString(IPAddress("0.0.0.1", AF_INET)));
    EXPECT_EQ("10.1.2.3", toString(IPAddress("10.1.2.3", 0)));
    EXPECT_EQ("::1", toString(IPAddress("::1", 0)));

    const Password password("secret");
    const std::string shown = toString(password);
    EXPECT_TRUE(Password::isObscured(shown));
    EXPECT_EQ(std::string::npos, shown.find("secret"));
    // The obscured text can be turned back: a Password built from it gives the clear text again.
    EXPECT_EQ("secret", Password(shown).getClear());

    EXPECT_EQ("2024-03-05", toString(tDate(std::string("2024-03-05"))));
    EXPECT_EQ("07:08:09", toString(tTime(std::string("07:08:09"))));
    EXPECT_EQ("2024-03-05T07:08:09", toString(tDateTime(std::string("2024-03-05T07:08:09"))));
    EXPECT_EQ("P1Y2M3DT4H5M6S", toString(tDuration(std::string("P1Y2M3DT4H5M6S"))));
}

// The answer scanners and the entity decoder over small answer texts.
#include "cli/CXml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Neither helper escapes its text, so a case that needs an entity has to spell it out.
std::string att(const std::string& id, const std::string& inner) { return "<att id=\"" + id + "\">" + inner + "</att>"; }
std::string val(const std::string& text) { return "<val>" + text + "</val>"; }

// The table pins how loosely the lookup matches, since callers depend on it. In the last two rows
// the markup is cut short: an id without its closing quote finds nothing, and a </val> standing
// before the <val> does not count as its end, so the unfinished value gives an empty string.
TEST(CXmlFindAttValTest, Cases) {
    const std::string flat = "<obj>" + att("rc", val("0")) + att("msg", val("a &amp; b &lt;c&gt;")) + "</obj>";
    struct {
        std::string answer;
        std::string name;
        std::string expected;
    } cases[] = {
        {flat, "rc", "0"},
        {flat, "msg", "a & b <c>"},
        {flat, "missing", ""},
        // A prefix takes an earlier attribute with a longer id.
        {"<obj>" + att("statusText", val("long")) + att("status", val("short")) + "</obj>", "status", "long"},
        // An attribute without a value takes a later attribute's.
        {"<obj>" + att("empty", "<obj></obj>") + att("next", val("later")) + "</obj>", "empty", "later"},
        {"<obj>" + att("empty", "<obj></obj>") + "</obj>", "empty", ""},
        // An attribute holding an object gives the first value inside it.
        {"<obj>" + att("inner", "<obj>" + att("x", val("deep")) + "</obj>") + "</obj>", "inner", "deep"},
        {"<att id=\"a", "a", ""},
        {"<att id=\"a\"></val><val>x", "a", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, CXml::FindAttVal(c.answer, c.name)) << c.answer;
}

// Four objects give two entries: the empty path and the object without a path are left out. An
// index into the result is therefore no index into the list of objects.
TEST(CXmlFindListAttValTest, OneEntryPerObjectWithoutEmpties) {
    const std::string answer = "<list><obj>" + att("path", val("/a")) + "</obj><obj>" + att("path", val("")) +
                               "</obj><obj>" + att("path", val("/b&amp;c")) + "</obj><obj>" + att("other", val("x")) +
                               "</obj></list>";
    EXPECT_EQ((std::vector<std::string>{"/a", "/b&c"}), CXml::FindListAttVal(answer, "path"));
    EXPECT_TRUE(CXml::FindListAttVal(answer, "nothing").empty());
}

TEST(CXmlFindValTest, Cases) {
    EXPECT_EQ("v & w", CXml::FindVal("<x>" + val("v &amp; w") + val("second")));
    EXPECT_EQ("", CXml::FindVal("<obj></obj>"));
    EXPECT_EQ("", CXml::FindVal("<val>"));
    EXPECT_EQ("", CXml::FindVal("<val>no end"));
}

// Each call returns the position from which the next one goes on, and npos ends the walk. Values
// come out still escaped, so y stays behind \"&amp;\" here, while FindAttVal decodes the same
// attribute.
TEST(CXmlGetNextAttAndValTest, WalksAFlatAnswerRaw) {
    const std::string answer = "<obj>" + att("a", val("1")) + att("b", val("x &amp; y")) + "</obj>";
    std::vector<std::pair<std::string, std::string>> seen;
    std::string name;
    std::string value;
    for (size_t at = CXml::GetNextAttAndVal(answer, 0, name, value); at != std::string::npos;
         at = CXml::GetNextAttAndVal(answer, at, name, value))
        seen.emplace_back(name, value);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x &amp; y"}}), seen);
    EXPECT_EQ("x & y", CXml::FindAttVal(answer, "b"));
}

TEST(CXmlGetNextAttAndValTest, NothingFoundLeavesTheOutputsAlone) {
    std::string name = "keep";
    std::string value = "this";
    EXPECT_EQ(std::string::npos, CXml::GetNextAttAndVal("<obj><list/></obj>", 0, name, value));
    // The start position 100 lies far behind the 11 characters of the text and has to count as
    // nothing found.
    EXPECT_EQ(std::string::npos, CXml::GetNextAttAndVal("<obj></obj>", 100, name, value));
    EXPECT_EQ("keep", name);
    EXPECT_EQ("this", value);
    // An attribute without any value: the id is taken, the value is not.
    EXPECT_EQ(std::string::npos, CXml::GetNextAttAndVal(att("lonely", "<obj></obj>"), 0, name, value));
    // The name can change even though the call returns npos, so a caller must check the position
    // before using either output.
    EXPECT_EQ("lonely", name);
    EXPECT_EQ("this", value);
}

// Decoded text is not looked at again. In \"&amp;lt;\" the \"&amp;\" becomes \"&\" and the scan
// goes on at \"lt;\", which leaves \"&lt;\"; replacing one entity after another over the whole
// text could turn that into \"<\". Unknown, numeric and unfinished entities stay as they are.
TEST(CXmlDecodeTest, OneLeftToRightPass) {
    struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"&lt;&lt;", "<<"},
        {"&amp;lt;", "&lt;"},
        {"&amp;quot;", "&quot;"},
        {"&amp;amp;", "&amp;"},
        {"&apos;&quot;&amp;&lt;&gt;", "'\"&<>"},
        {"&#65; &nbsp; &", "&#65; &nbsp; &"},
        {"a&lt", "a&lt"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text = c.input;
        xmlDecode(text);
        EXPECT_EQ(c.expected, text) << c.input;
    }
}

TEST(CXmlEncodeTest, EscapesFiveCharactersUpToAZeroByte) {
    EXPECT_EQ("&quot;&amp;&apos;&lt;&gt;x", CXml::xmlEncode("\"&'<>x"));
    // The explicit length 5 keeps the zero byte inside the string; without it the constructor
    // would stop there and the case would prove nothing.
    EXPECT_EQ("ab", CXml::xmlEncode(std::string("ab\0cd", 5)));
    CXml xml;
    xml.Add("<m>", CXml::eMarkup);
    xml.Add("<t>", CXml::eText);
    // A kind that is neither eMarkup nor eText adds nothing.
    xml.Add("ignored", 7);
    EXPECT_EQ("<m>&lt;t&gt;", xml.GetXml());
}

}  // namespace

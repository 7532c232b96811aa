// The XML form of data sets: writer bytes, readers, the structural walk,
// PrettyPrint, the depth-first scan and the nesting cap.
#include "common/StringUtils.h"
#include "db/DataSet.h"
#include "db/DataSetSerializer.h"
#include "db/DataSetVisitor.h"
#include "db/PrettyPrint.h"
#include "tests/db/DataSetTestUtil.h"
#include "tests/support/TempDir.h"

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

// The daemon keeps whitespace as written; the clients condense it.
class DataSetXMLTest : public ::testing::Test {
protected:
    // The whitespace switch is a static of TinyXML, shared by the whole process. TearDown puts the
    // library's default back even for tests that flip it midway, so tests of other files in the
    // same binary don't depend on the order of running.
    void SetUp() override { TiXmlBase::SetCondenseWhiteSpace(false); }
    void TearDown() override { TiXmlBase::SetCondenseWhiteSpace(true); }
};

// Turns the refusal into a string, so a caller compares one value and a document that is read
// without complaint shows up as a mismatch. An exception that is not a DBException passes through
// and fails the test itself.
std::string expectThrows(const std::string& xml) {
    try {
        DataSet::fromXML(xml);
    } catch (const DBException& e) {
        return e.what();
    }
    return "(no exception)";
}

// Values that stress escaping and whitespace.
const char* const kTexts[] = {
    "plain", "", " lead and trail ", "a  b", "&#x41;", "&amp;", "<tag>", "\"q\" 'a'",
    "line\nfeed", "tab\there", "cr\r\nlf", "   ", "\t\n", "caf\xc3\xa9 \xe2\x82\xac", "x]]>y",
    "=1+2", "a,b", "-",
};

// A whitespace-only text travels raw inside CDATA; line ends may sit there.
std::string outsideCDATA(std::string text) {
    // Cuts from the opening mark up to and including "]]>". In "a<![CDATA[ ]]>b" the section
    // starts at 1 and its end mark at 11, so 11 + 3 - 1 = 13 characters go and "ab" remains. Each
    // section must be closed, as it is in the writer's output.
    for (size_t start; (start = text.find("<![CDATA[")) != std::string::npos;)
        text.erase(start, text.find("]]>", start) + 3 - start);
    return text;
}

// Builds an object, a list or a value, chosen by one draw. From depth 5 on it makes only values,
// which ends the recursion and keeps the XML far below the nesting cap.
DataSet randomTree(std::mt19937& rng, int depth) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto text = [&] { return kTexts[pick(sizeof kTexts / sizeof kTexts[0])]; };
    int kind = depth >= 5 ? 2 : pick(3);
    if (kind == 0) {
        // Half of the objects have no class and half get a UUID, so the optional attributes are
        // tested both present and absent.
        DataSet obj(DataSet::OBJ, pick(2) ? "Rec" : nullptr);
        if (pick(2)) obj.generateUUID();
        int members = pick(4);
        for (int i = 0; i < members; ++i) {
            // Numbered names are distinct within one object. A repeated id would be pruned on
            // reading and spoil the round trip.
            std::string name = "m" + std::to_string(i);
            // About one member in five is a null data set, which is written as an empty `att` and
            // has to survive as a member without content.
            if (pick(5) == 0)
                obj.setAttribute(name.c_str(), DataSet());
            else
                obj.setAttribute(name.c_str(), randomTree(rng, depth + 1));
        }
        return obj;
    }
    if (kind == 1) {
        DataSet list(DataSet::LIST);
        int n = pick(4);
        // The order in which the two arguments draw from the generator is left to the compiler.
        // One build repeats its trees exactly, but another compiler may produce different ones
        // from the same seed.
        for (int i = 0; i < n; ++i) list.add(randomTree(rng, depth + 1), -1, pick(2) == 0);
        return list;
    }
    return DataSet(text());
}

}  // namespace

TEST_F(DataSetXMLTest, GeneratedTreesRoundTripThroughBothForms) {
    // The fixed seed makes a failure repeatable. The generator is shared by all rounds, so
    // changing how many numbers randomTree draws changes every later tree too.
    std::mt19937 rng(4711);
    for (int round = 0; round < 300; ++round) {
        DataSet tree = randomTree(rng, 0);
        for (bool indented : {false, true}) {
            // The second argument asks for the namespace attribute, the third for the indented
            // form.
            std::string text = DataSet::toXML(tree, false, indented);
            if (!indented) {
                // A line feed in an ordinary value is written as a character reference, so the
                // compact form may hold a raw one only inside CDATA.
                EXPECT_EQ(outsideCDATA(text).find('\n'), std::string::npos) << text;
            } else {
                EXPECT_EQ(text.back(), '\n');
            }
            DataSet back = DataSet::fromXML(text);
            // ASSERT rather than EXPECT: after a failed read there is nothing to compare, and the
            // remaining rounds would only repeat the noise.
            ASSERT_NE(back, DataSet::NullDataSet) << text;
            // The one designed difference: an empty model value has a text
            // node, an empty value read back has none.
            EXPECT_EQ(DataSet::toXML(back, false, indented),
                      StringUtils::replaceString(text, "<val></val>", "<val />"));
        }
    }
}

TEST_F(DataSetXMLTest, WritesGoldenBytes) {
    DataSet obj(DataSet::OBJ, "Host");
    obj.setAttribute("name", DataSet("a&#x41;<b>\"c\"'d'\n"));
    obj.setAttribute("empty", DataSet(""));
    DataSet ports(DataSet::LIST, "name");
    obj.setAttribute("ports", ports);
    obj.setAttribute("none", DataSet());
    // Covers the four kinds of member content: a text to escape, an empty value, an empty list and
    // a null. Only the null leaves its `att` without a child.
    EXPECT_EQ(DataSet::toXML(obj),
              "<obj class=\"Host\"><att id=\"name\"><val>a&amp;#x41;&lt;b&gt;&quot;c&quot;&apos;d&apos;"
              "&#x0A;</val></att><att id=\"empty\"><val></val></att><att id=\"ports\"><list "
              "key=\"name\" /></att><att id=\"none\" /></obj>");
    // Each level adds four spaces, but a value's text stays on the line of its tags. Indentation
    // inside `val` would become part of the value when read with whitespace kept.
    EXPECT_EQ(DataSet::toXML(obj, false, true),
              "<obj class=\"Host\">\n"
              "    <att id=\"name\">\n"
              "        <val>a&amp;#x41;&lt;b&gt;&quot;c&quot;&apos;d&apos;&#x0A;</val>\n"
              "    </att>\n"
              "    <att id=\"empty\">\n"
              "        <val></val>\n"
              "    </att>\n"
              "    <att id=\"ports\">\n"
              "        <list key=\"name\" />\n"
              "    </att>\n"
              "    <att id=\"none\" />\n"
              "</obj>\n");
    // A value read from an empty element has no text node and is written in the short form, unlike
    // the model-made empty value above.
    EXPECT_EQ(DataSet::toXML(DataSet::fromXML("<val/>")), "<val />");
    EXPECT_EQ(DataSet::toXML(DataSet::NullDataSet), "");
    // An attribute value holding a double quote goes between apostrophes.
    DataSet quoted(DataSet::OBJ, "a\"b");
    EXPECT_EQ(DataSet::toXML(quoted), "<obj class='a&quot;b' />");
    EXPECT_EQ(DataSet::toXML(DataSet(DataSet::LIST), true),
              "<list xmlns=\"urn:zovra:dataset\" />");
}

TEST_F(DataSetXMLTest, AmpersandIsAlwaysEscapedAndReadsBackUnchanged) {
    DataSet v("&#x41;");
    std::string text = DataSet::toXML(v);
    // Written with a bare ampersand, this text would be read back as the single character "A".
    EXPECT_EQ(text, "<val>&amp;#x41;</val>");
    EXPECT_STREQ(DataSet::fromXML(text).value(), "&#x41;");
    // A character reference written by someone else still names its character.
    EXPECT_STREQ(DataSet::fromXML("<val>&#x41;&#x0A;</val>").value(), "A\n");
}

TEST_F(DataSetXMLTest, DaemonKeepsWhitespaceClientsCondenseIt) {
    EXPECT_STREQ(DataSet::fromXML("<val> a  b </val>").value(), " a  b ");
    // Whitespace-only texts from outside are dropped by the parser...
    EXPECT_STREQ(DataSet::fromXML("<val>   </val>").value(), "");
    // ...so ours travel in CDATA and survive in every program.
    for (const char* blank : {"   ", "\t\r\n ", " "}) {
        // With nothing but blanks in the text, the writer picks CDATA, whose content the parser
        // hands over as it stands, whatever the whitespace setting.
        std::string text = DataSet::toXML(DataSet(blank));
        EXPECT_EQ(text, std::string("<val><![CDATA[") + blank + "]]></val>");
        EXPECT_STREQ(DataSet::fromXML(text).value(), blank);
        TiXmlBase::SetCondenseWhiteSpace(true);
        EXPECT_STREQ(DataSet::fromXML(text).value(), blank);
        TiXmlBase::SetCondenseWhiteSpace(false);
    }
    // Condensing drops blanks at both ends and shrinks an inner run to one, so the result below is
    // "a b".
    TiXmlBase::SetCondenseWhiteSpace(true);
    EXPECT_STREQ(DataSet::fromXML("<val> a  b </val>").value(), "a b");
}

TEST_F(DataSetXMLTest, CDataTextSetToATerminatorReadsBackWhole) {
    for (const char* text : {"a]]>b", "]]>", "x]]>]]>y", "]]]>>", "a]]b"}) {
        // Reading a CDATA section first gives a value whose node is already of the CDATA kind, and
        // setValue then changes its text. A "]]>" written raw into that section would close it
        // early and lose the rest. "a]]b" is the control, with no terminator in it.
        DataSet v = DataSet::fromXML("<val><![CDATA[<old>]]></val>");
        v.setValue(text);
        for (bool indented : {false, true}) {
            const std::string xml = DataSet::toXML(v, false, indented);
            EXPECT_STREQ(text, DataSet::fromXML(xml).value()) << xml;
        }
    }
}

TEST_F(DataSetXMLTest, NulByteInAValueIsRefused) {
    // The references name character zero, which would cut the text short for anyone using value()
    // as a C string. The cases place it in the middle, alone, inside a member and in a later list
    // element.
    for (const char* xml : {"<val>a&#x0;b</val>", "<val>&#0;</val>",
                            "<obj><att id=\"x\"><val>a&#x00;</val></att></obj>",
                            "<list><val>ok</val><val>&#x0;tail</val></list>"}) {
        EXPECT_EQ("A value can not hold a NUL byte", expectThrows(xml)) << xml;
    }
    // The explicit length brings a raw NUL into the string; built from the literal alone, it would
    // end before it. This one is refused as a fault of the document, not of a value.
    EXPECT_EQ("Invalid xml document - a NUL byte inside the document",
              expectThrows(std::string("<val>a\0b</val>", 12)));
}

TEST_F(DataSetXMLTest, MalformedDocumentsGiveTheirMessages) {
    struct Case {
        const char* xml;
        const char* message;
    } cases[] = {
        {"<obj><att id=\"a\"><val>1</val></att><val>1</val></obj>",
         "Value 1 can not be inside <obj> element"},
        {"<obj><list/></obj>", "List can not be inside <obj> element"},
        {"<obj><obj/></obj>", "Object can be only inside <att> or <list> elements"},
        {"<list><att id=\"x\"><val/></att></list>", "Attribute x is not inside <obj> element"},
        {"<obj><att id=\"a\"><foo/></att></obj>", "Unknown XML element foo"},
        {"<foo/>", "Unknown XML element foo"},
        {"<obj><att><val/></att></obj>", "Attribute att has no id"},
        {"<obj><att id=\"x\">", "Invalid xml document - Error reading Element value."},
        {"<obj class=\"a></obj>", "Invalid xml document - Error parsing Element."},
        {"<obj a></obj>", "Invalid xml document - Error reading Attributes."},
    };
    // The first seven cases are well-formed XML that breaks the structure of data sets; the last
    // three fail in the parser and carry the "Invalid xml document" prefix.
    for (const Case& c : cases) EXPECT_EQ(expectThrows(c.xml), c.message) << c.xml;

    // Cut-off and broken documents carry the parser's own description.
    for (const char* broken : {"<obj><att id=\"x\">", "<obj class=\"a></obj>", "<obj a></obj>",
                               "<val>&#xZZ;</val>", "<obj/ >", "<obj><att id='a'><val>1</vl>",
                               "<list a=b\"c/>", "<?xml version=\"1.0\"?><obj", "<obj></obj x>"}) {
        // Parsing the same text directly gives the expected description, so the test needs no copy
        // of it. The ASSERT makes sure that the sample really is an error to the parser.
        TiXmlDocument doc;
        doc.Parse(broken);
        ASSERT_TRUE(doc.Error()) << broken;
        EXPECT_EQ(expectThrows(broken), std::string("Invalid xml document - ") + doc.ErrorDesc())
            << broken;
    }

    // Input without any element is not an error: it reads as the null data set. The last sample is
    // a byte order mark alone.
    for (const char* empty : {"", "   \n", "no markup", "<!-- only a comment -->",
                              "<?xml version=\"1.0\"?>", "\xef\xbb\xbf"})
        EXPECT_EQ(DataSet::fromXML(empty), DataSet::NullDataSet) << empty;
    EXPECT_STREQ(DataSet::fromXML("\xef\xbb\xbf<?xml version=\"1.0\"?><!--c--><val>x</val>").value(),
                 "x");
}

TEST_F(DataSetXMLTest, NestingIsCappedAtSixtyFourLevels) {
    auto nested = [](int levels) {
        std::string xml;
        for (int i = 0; i < levels; ++i) xml += "<list>";
        for (int i = 0; i < levels; ++i) xml += "</list>";
        return xml;
    };
    // The limit itself is allowed, so 64 levels pass and 65 are refused.
    EXPECT_NE(DataSet::fromXML(nested(DataSet::MAX_XML_DEPTH)), DataSet::NullDataSet);
    const std::string tooDeep = "Invalid xml document - elements nested deeper than 64 levels";
    EXPECT_EQ(expectThrows(nested(DataSet::MAX_XML_DEPTH + 1)), tooDeep);
    // TinyXML descends recursively, so a depth like this has to be refused before the parser
    // follows it down the stack.
    EXPECT_EQ(expectThrows(nested(200000)), tooDeep);
    // Constructs inside which the parser swallows markup must not hide
    // element ends from the count, nor elements from it.
    std::string hidden = "<list>";
    // Each round opens one real level and offers three false ends: "/>" in a quoted attribute,
    // "</list>" inside a character reference and another in a comment. With the outer list, 101
    // levels are open, well over the limit.
    for (int i = 0; i < 100; ++i) hidden += "<list a=\"/>\">&#x</list>x;<!-- </list> -->";
    EXPECT_EQ(expectThrows(hidden), tooDeep);
    std::string swallowed = "<list>&#x";
    // The opposite case: the thousand tags lie between "&#x" and ";" and are no elements, so the
    // real depth is 1.
    for (int i = 0; i < 1000; ++i) swallowed += "<list>";
    swallowed += "x;</list>";
    // Read to its end without the depth error; what the parser makes of the
    // swallowed reference is a NUL byte, refused on its own.
    EXPECT_EQ(expectThrows(swallowed), "A value can not hold a NUL byte");
}

TEST_F(DataSetXMLTest, DuplicateMembersAndSurplusValuesArePruned) {
    DataSet obj = DataSet::fromXML(
        "<obj><att id=\"x\"><val>1</val></att><att id=\"x\"><val>2</val></att></obj>");
    // The first of two members with the same id wins, and the second is removed from the tree, not
    // merely hidden from get().
    EXPECT_EQ(obj.numAtrributes(), 1);
    EXPECT_STREQ(obj.get("x").value(), "1");
    EXPECT_EQ(DataSet::toXML(obj), "<obj><att id=\"x\"><val>1</val></att></obj>");

    DataSet two = DataSet::fromXML("<obj><att id=\"x\"><val>1</val><val>2</val></att></obj>");
    EXPECT_EQ(DataSet::toXML(two), "<obj><att id=\"x\"><val>1</val></att></obj>");
    // Only the first child node of an `att` is kept, and a comment counts as one. Here the comment
    // stays and both values go.
    DataSet comment =
        DataSet::fromXML("<obj><att id=\"x\"><!--c--><val>1</val><val>2</val></att></obj>");
    EXPECT_EQ(DataSet::toXML(comment), "<obj><att id=\"x\"><!--c--></att></obj>");

    // PrettyPrint prunes a tree just as reading does.
    DataSet built = dstest::parse(
        "<obj><att id=\"x\"><val>1</val></att><att id=\"x\"><val>2</val></att></obj>");
    PrettyPrint pp;
    // Serializing changes the tree it walks: the helper's plain parse left both members in place,
    // and this call removes the second.
    built.serialize(&pp);
    EXPECT_EQ(built.numAtrributes(), 1);
}

TEST_F(DataSetXMLTest, StreamReaderLeavesTheRestUnread) {
    std::istringstream in("<val>a</val><val>b</val>rest");
    // Reading must stop right behind the root's end tag, so that further data in the same stream
    // stays available to the caller.
    EXPECT_STREQ(DataSet::deserialize(&in).value(), "a");
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "<val>b</val>rest");
    // A top `att` reads as its content.
    EXPECT_STREQ(DataSet::fromXML("<att id=\"a\"><val>v</val></att>").value(), "v");
}

TEST_F(DataSetXMLTest, PrettyPrintWritesTheReadableForm) {
    DataSet host(DataSet::OBJ, "Host");
    host.setAttribute("name", DataSet("a"));
    host.setAttribute("ports", dstest::valueList({"80", "443"}));
    PrettyPrint pp;
    host.serialize(&pp);
    // Lines end in CR LF, list values share one line, and a space follows each closing bracket.
    // These trailing blanks are part of the expected text.
    EXPECT_EQ(pp.text(),
              "\r\n{\r\n   type: Host\r\n   name: \"a\"\r\n   ports:\r\n   [\r\n       \"80\" "
              "\"443\"\r\n   ] \r\n} ");
}

TEST_F(DataSetXMLTest, BuildIndexMakesListsKeyedAfterReading) {
    const char* xml =
        "<obj><att id=\"l\"><list key=\"name\"><obj><att id=\"name\"><val>Abc</val></att></obj>"
        "<obj uuid=\"7a5c2f0e-1b1d-4c55-9d6b-3f1e2a4b5c6d\"><att id=\"name\"><val>x</val></att>"
        "</obj></list></att></obj>";
    DataSet plain = DataSet::fromXML(xml);
    // The key attribute alone builds nothing; an index exists only when the caller asks for it.
    EXPECT_FALSE(plain.get("l").hasIndexes());
    DataSet indexed = DataSet::fromXML(xml, true);
    DataSet list = indexed.get("l");
    dstest::expectIndexed(list, "name");
    // Without a case setting in the XML, keys match regardless of case, so "ABC" finds "Abc".
    EXPECT_NE(list.findByPrimaryKey("ABC"), DataSet::NullDataSet);
    EXPECT_NE(list.getByUUID("7a5c2f0e-1b1d-4c55-9d6b-3f1e2a4b5c6d"), DataSet::NullDataSet);
    // An empty key name makes the element's own value the key. "a" and "A" are then the same key,
    // and building the index throws.
    EXPECT_THROW(DataSet::fromXML("<list key=\"\"><val>a</val><val>A</val></list>", true),
                 DuplicateElementEx);
}

TEST_F(DataSetXMLTest, DepthFirstScanVisitsInPreOrderAndStops) {
    struct Recorder : DataSet::Visitor {
        std::vector<std::string> seen;
        size_t stopAfter = 100;
        bool visit(DataSet node, const char* name) override {
            seen.push_back(std::string(node.getType()) + ":" + (name ? name : "-"));
            // Returning false ends the scan. With stopAfter 2, the first visit gives 1 < 2 and
            // goes on, and the second gives 2 < 2 and stops.
            return seen.size() < stopAfter;
        }
    };
    DataSet tree = DataSet::fromXML(
        "<obj><att id=\"a\"><list><val>1</val></list></att><att id=\"none\"/>"
        "<att id=\"b\"><val>2</val></att></obj>");
    Recorder all;
    DataSet::scanDepthFirst(tree, all);
    // A list comes before its elements and its whole subtree before the next member. Elements have
    // no name, and the member "none", holding nothing, is not visited.
    EXPECT_EQ(all.seen, (std::vector<std::string>{"obj:-", "list:a", "val:-", "val:b"}));
    Recorder two;
    two.stopAfter = 2;
    DataSet::scanDepthFirst(tree, two);
    EXPECT_EQ(two.seen.size(), 2u);
    Recorder none;
    DataSet::scanDepthFirst(DataSet::NullDataSet, none);
    EXPECT_TRUE(none.seen.empty());
}

TEST_F(DataSetXMLTest, LoadFileReadsWithoutCheckingAndNeverThrows) {
    TempDir dir;
    // fromXML would reject the stray value inside the object; LoadFile skips that check, and the
    // member count still sees only the `att`.
    dir.writeFile("ok.xml", "<obj><att id=\"a\"><val>1</val></att><val>unchecked</val></obj>");
    DataSet ok = DataSet::LoadFile(dir / "ok.xml");
    ASSERT_NE(ok, DataSet::NullDataSet);
    EXPECT_EQ(ok.numAtrributes(), 1);
    dir.writeFile("bad.xml", "<obj><att id=\"a\">");
    EXPECT_EQ(DataSet::LoadFile(dir / "bad.xml"), DataSet::NullDataSet);
    EXPECT_EQ(DataSet::LoadFile(dir / "missing.xml"), DataSet::NullDataSet);
    dir.writeFile("deep.xml", std::string(1000, '<') + "list>");
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "<list>";
    dir.writeFile("deep.xml", deep);
    // 100 levels exceed the cap, which here gives the null data set where fromXML would throw.
    EXPECT_EQ(DataSet::LoadFile(dir / "deep.xml"), DataSet::NullDataSet);
    dir.writeFile("cr.xml", "<val><![CDATA[\r\n]]></val>");
    // TinyXML's own file loading turns CR LF into LF, so this value survives only if the bytes
    // reach the parser unchanged.
    EXPECT_STREQ(DataSet::LoadFile(dir / "cr.xml").value(), "\r\n");
}

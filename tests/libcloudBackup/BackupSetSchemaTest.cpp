// The shipped schema's backup-selection classes: the operators with their
// left types, the "File" record, and selection trees with rules that
// validate, or are refused, as the configuration database would see them.
#include "db/DBException.h"
#include "db/Field.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "libcloudBackup/backupSets/FilterRule.h"
#include "tests/support/SourceTree.h"

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Each test parses the schema file afresh and builds its own Schema from it, so nothing one test
// does to the schema objects can reach another.
class BackupSetSchemaTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDoc.reset(new TiXmlDocument(sourcePath("res/schema.xml").c_str()));
        // A fatal failure in SetUp keeps gtest from running the test body, and the return here
        // comes before RootElement() is used on a document that did not load.
        ASSERT_TRUE(mDoc->LoadFile()) << mDoc->ErrorDesc();
        mSchema.reset(new Schema(mDoc->RootElement()));
    }

    // Strict validation, as a configuration commit runs it.
    void validate(DataSet& tree) {
        // The tree is always checked against the "DirEntry" class, and a refusal shows only as an
        // exception. Callers therefore wrap the call in a throw or no-throw check instead of
        // testing a result.
        DataSet none;
        mSchema->getClass("DirEntry")->validate(tree, nullptr, TypeInterface::STRICT, none, nullptr);
    }

    std::unique_ptr<TiXmlDocument> mDoc;  // outlives the schema built from it
    std::unique_ptr<Schema> mSchema;
};

// Both arguments go into the XML as they are, without escaping. This lets inner be a nested
// fragment, but plain text passed here must not hold characters such as "<" or "&".
std::string att(const char* id, const std::string& inner) {
    return std::string("<att id=\"") + id + "\">" + inner + "</att>";
}

std::string val(const char* text) { return std::string("<val>") + text + "</val>"; }

// The caller wraps right itself, because its form depends on the operator: val(...) for a single
// value, a "<list>" for IsOneOfOperator, a "DateRange" object for BetweenOperator. The operator's
// name becomes the class of the inner object, so a made-up name reaches the schema unchecked.
std::string rule(const char* field, const char* op, const std::string& right) {
    return "<obj class=\"FilterRule\">" + att("className", val("File")) + att("fieldName", val(field)) +
           att("operator", std::string("<obj class=\"") + op + "\">" + att("right", right) + "</obj>") + "</obj>";
}

// One include set's tree: root / root (share) / Users / bob with a rule, an
// "AND" group and a single file below it.
std::string backupSetTree(const std::string& bobRules) {
    // The tree is put together from the innermost entry outwards, since each string is pasted
    // whole into the "children" list of the next one.
    const std::string file = "<obj class=\"FileEntry\">" + att("name", val("notes.txt")) +
                             att("isIncluded", val("false")) + "</obj>";
    const std::string bob = "<obj class=\"DirEntry\">" + att("name", val("bob")) + att("isIncluded", val("true")) +
                            att("isTemplate", val("true")) + att("filterRules", "<list>" + bobRules + "</list>") +
                            att("children", "<list key=\"name\">" + file + "</list>") + "</obj>";
    const std::string users = "<obj class=\"DirEntry\">" + att("name", val("Users")) +
                              att("isIncluded", val("false")) +
                              att("children", "<list key=\"name\">" + bob + "</list>") + "</obj>";
    const std::string share = "<obj class=\"DirEntry\">" + att("name", val("root")) +
                              att("isIncluded", val("false")) +
                              att("children", "<list key=\"name\">" + users + "</list>") + "</obj>";
    // The displayName element has no value inside, so the tree that must validate also covers an
    // attribute that is present but empty.
    return "<obj class=\"DirEntry\">" + att("name", val("root")) + att("isIncluded", val("false")) +
           "<att id=\"displayName\"/>" + att("children", "<list key=\"name\">" + share + "</list>") + "</obj>";
}

// The order matters to the test that reads these rules back: index 0 is the file type rule, index
// 1 the group, and the group's own first rule is the size limit.
const std::string kGoodRules =
    rule("FileType", "IsOneOfOperator", "<list>" + val("jpg") + val("png") + "</list>") +
    "<obj class=\"operatorAnd\">" +
    att("filterRules", "<list>" + rule("FileSize", "LessThanOperator", val("1000")) +
                           rule("LastModified", "BetweenOperator",
                                "<obj class=\"DateRange\">" + att("start", val("2020-01-01")) +
                                    att("end", val("2020-01-31")) + "</obj>") +
                           "</list>") +
    "</obj>";

}  // namespace

TEST_F(BackupSetSchemaTest, OperatorsCarryTheLeftTypeOfTheFieldTheyCompare) {
    const struct {
        const char* op;
        const char* leftType;
        const char* rightType;
    } cases[] = {
        {"IsOperator", "str", "str"},           {"BeginsWithOperator", "str", "str"},
        {"EndsWithOperator", "str", "str"},     {"ContainsOperator", "str", "str"},
        {"IsOneOfOperator", "str", "str[]"},    {"LessThanOperator", "int", "int"},
        {"MoreThanOperator", "int", "int"},     {"BeforeOperator", "date", "date"},
        {"AfterOperator", "date", "date"},      {"BetweenOperator", "date", "DateRange"},
    };
    // Every operator in the table must extend this class. It is also one of the refused cases
    // further down, where a rule names it directly as its operator.
    SchemaClass* base = mSchema->getClass("FilterOperator");
    for (const auto& c : cases) {
        SchemaClass* cls = mSchema->getClass(c.op);
        EXPECT_TRUE(cls->isExtends(base)) << c.op;
        EXPECT_EQ(cls->getMeta("leftType", nullptr), c.leftType) << c.op;
        EXPECT_STREQ(cls->getField("right")->type.typeName, c.rightType) << c.op;
    }
    // The base carries no leftType, and asking for it with a null default throws. An operator in
    // the loop above that had none would thus raise an exception instead of comparing as empty
    // text.
    EXPECT_THROW(base->getMeta("leftType", nullptr), DBException);

    // These are the left sides of the rules. FileSize is "int" like the leftType of
    // LessThanOperator, and LastModified is "date" like that of BetweenOperator.
    const struct {
        const char* field;
        const char* type;
    } fields[] = {{"FileName", "str"}, {"PathName", "str"},     {"FileType", "str"},
                  {"FileSize", "int"}, {"LastModified", "date"}, {"QueryThefilesystem", "bool"}};
    for (const auto& f : fields)
        EXPECT_STREQ(mSchema->getClass("File")->getField(f.field)->type.typeName, f.type) << f.field;
}

TEST_F(BackupSetSchemaTest, BackupSetTreeValidatesAndItsRulesCompile) {
    DataSet tree = DataSet::fromXML(backupSetTree(kGoodRules));
    // Fatal on purpose: the lookups below go by index and mean nothing on a tree that was refused.
    ASSERT_NO_THROW(validate(tree));

    // Three steps down from the outer root: the share "root", then "Users", then "bob". Each list
    // on the way has a single entry, hence index 0.
    DataSet bob = tree.get("children").get(0).get("children").get(0).get("children").get(0);
    EXPECT_STREQ(bob.get("name").value(), "bob");
    EXPECT_TRUE(bob.get("isTemplate").boolValue());
    EXPECT_STREQ(bob.get("children").get(0).getClass(), "FileEntry");
    DataSet items = bob.get("filterRules");
    ASSERT_TRUE(items.listLenEquals(2));
    EXPECT_STREQ(items.get(1).getClass(), "operatorAnd");

    // The rule lists "jpg" and "png" while the record says "PNG", so a match shows that letter
    // case is ignored.
    FilterRule types(items.get(0));
    DataSet record(DataSet::OBJ, "File");
    record.setAttribute("FileType", DataSet("PNG"));
    EXPECT_TRUE(types.match(record));
    // Only the size rule inside the group is compiled here, not the group. The value 999 is given
    // as text and still has to compare as a number below 1000.
    FilterRule size(items.get(1).get("filterRules").get(0));
    record.setAttribute("FileSize", DataSet("999"));
    EXPECT_TRUE(size.match(record));
}

// Each case swaps only bob's rules in the tree that validates above, so the refusal can be put
// down to the rule named in the case.
TEST_F(BackupSetSchemaTest, TreesWithBadRulesOrEntriesAreRefused) {
    const struct {
        const char* what;
        std::string rules;
    } cases[] = {
        {"number operator with a text", rule("FileSize", "MoreThanOperator", val("big"))},
        {"date operator with no date", rule("LastModified", "BeforeOperator", val("yesterday"))},
        {"range without its end",
         rule("LastModified", "BetweenOperator", "<obj class=\"DateRange\">" + att("start", val("2020-01-01")) + "</obj>")},
        {"operator class unknown to the schema", rule("FileName", "LikeOperator", val("a"))},
        {"abstract operator", rule("FileName", "FilterOperator", val("a"))},
        {"rule without its field name",
         "<obj class=\"FilterRule\">" + att("className", val("File")) +
             att("operator", "<obj class=\"IsOperator\">" + att("right", val("a")) + "</obj>") + "</obj>"},
        {"a tree node among the rules",
         "<obj class=\"DirEntry\">" + att("name", val("x")) + att("isIncluded", val("true")) + "</obj>"},
        {"group holding a group",
         "<obj class=\"operatorAnd\">" + att("filterRules", "<list><obj class=\"operatorAnd\"/></list>") + "</obj>"},
    };
    for (const auto& c : cases) {
        // Parsing stands outside the expectation: a case has to be readable XML and fail in
        // validation, and an exception thrown here fails the test.
        DataSet tree = DataSet::fromXML(backupSetTree(c.rules));
        EXPECT_ANY_THROW(validate(tree)) << c.what;
    }

    // No rules are involved in this one. The entry has a name but no isIncluded, which alone is
    // enough for a refusal.
    DataSet noFlag = DataSet::fromXML("<obj class=\"DirEntry\">" + att("name", val("root")) + "</obj>");
    EXPECT_ANY_THROW(validate(noFlag));
}

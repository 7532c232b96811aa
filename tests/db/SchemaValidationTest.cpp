// One fixture object through the four validation modes, plus commands,
// subclasses and list keys.
#include "common/Password.h"
#include "db/DBExceptions.h"
#include "db/Field.h"
#include "db/Schema.h"
#include "db/SchemaClass.h"
#include "db/SchemaExceptions.h"
#include "db/SensitiveScope.h"

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The fields of Host stand in name order, and the errors and repair messages expected below follow
// the same order, so a field added in the middle that fails validation shifts those lists.
const char* const kSchema = R"(<schema>
    <enum id="Mode" type="str"><option id="A">auto</option><option id="M">manual</option></enum>
    <class id="Inner"><field id="b" type="int" max="10"><default><val>1</val></default></field></class>
    <class id="Item">
        <field id="name" type="str"/>
        <field id="size" type="int" min="0"><default><val>0</val></default></field>
    </class>
    <class id="Host">
        <field id="a" type="Inner"/>
        <field id="count" type="int" min="0" max="10"><default><val>3</val></default></field>
        <field id="items" type="Item[]" primaryKey="name"/>
        <field id="mode" type="Mode"><default><val>auto</val></default></field>
        <field id="nums" type="int[]" mandatory="false"/>
        <field id="secret" type="password" mandatory="false"/>
        <field id="title" type="str"><default><val>none</val></default></field>
        <field id="token" type="str" sensitive="true" max="4" mandatory="false"/>
        <method id="run" param="Inner"/>
        <method id="ping"/>
    </class>
    <class id="Other"/>
    <class id="Abstract"><meta id="abstract"/></class>
    <class id="Holder">
        <field id="a" type="Abstract"/>
        <field id="z" type="int"><default><val>1</val></default></field>
    </class>
</schema>)";

// Validation refuses both texts, the password for its length of 64 and the token because its 7
// characters exceed the max of 4. They are distinctive enough to be searched for in messages,
// which must not contain them.
const std::string kPassword(64, 'p');
const char* const kToken = "abcdefg";

// Parses kSchema afresh for each test and offers one broken Host object, so that the validation
// modes can be compared on equal input. mDoc is declared before mSchema and therefore destroyed
// after it; host is a borrowed pointer that must not outlive mSchema.
class SchemaValidationTest : public ::testing::Test {
protected:
    void SetUp() override {
        mDoc.Parse(kSchema);
        // A fatal failure in SetUp keeps the test body from running, so the tests can use host
        // without a null check.
        ASSERT_FALSE(mDoc.Error()) << mDoc.ErrorDesc();
        mSchema.reset(new Schema(mDoc.RootElement()));
        host = mSchema->getClass("Host");
    }

    // Errors in every field that can fail, one unknown member, one missing.
    DataSet badHost() {
        // Of the three items just the last has a bad size, so the strict error must name row 2,
        // counted from 0.
        DataSet items(DataSet::LIST);
        items.add(item("x", "1"));
        items.add(item("y", "1"));
        items.add(item("z", "-5"));
        DataSet obj(DataSet::OBJ, "Host");
        // set follows a path and creates the member a on the way, whereas setAttribute below takes
        // a plain member name.
        obj.set("a/b", DataSet("99"));
        obj.setAttribute("count", DataSet("42"));
        obj.setAttribute("items", items);
        obj.setAttribute("mode", DataSet("bogus"));
        obj.setAttribute("nums", list({"1", "x", "3"}));
        obj.setAttribute("secret", DataSet(kPassword.c_str()));
        obj.setAttribute("token", DataSet(kToken));
        obj.setAttribute("extra", DataSet("junk"));
        return obj;
    }

    static DataSet item(const char* name, const char* size) {
        DataSet i(DataSet::OBJ, "Item");
        i.setAttribute("name", DataSet(name));
        i.setAttribute("size", DataSet(size));
        return i;
    }

    static DataSet list(const std::vector<const char*>& texts) {
        DataSet l(DataSet::LIST);
        for (const char* t : texts) l.add(DataSet(t));
        return l;
    }

    static void expectNoSecrets(const std::string& text) {
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    }

    TiXmlDocument mDoc;
    std::unique_ptr<Schema> mSchema;
    SchemaClass* host = nullptr;
    // Stays empty and is passed as the current settings where a test has none to offer.
    DataSet none;
};

}  // namespace

TEST_F(SchemaValidationTest, StrictNamesEveryErrorWithItsPathAndRow) {
    DataSet obj = badHost();
    try {
        // A strict pass does not stop at the first bad field: the errors are gathered during the
        // walk and thrown together as one DBExceptions.
        host->validate(obj, nullptr, TypeInterface::STRICT, none, nullptr);
        FAIL() << "no errors";
    } catch (const DBExceptions& e) {
        EXPECT_STREQ(e.what(), "Validation Failed");
        // name is the dotted path from Host, and row is the index within a list of objects. An
        // error in a list of plain values, such as nums, is reported for the list itself without a
        // row.
        struct Expected {
            const char* name;
            const char* row;
            const char* desc;
        } expected[] = {
            {"a.b", "", "Value 99 is greater than the defined maximum 10"},
            {"count", "", "Value 42 is greater than the defined maximum 10"},
            {"items.size", "2", "Value -5 is less than the defined minimum 0"},
            {"mode", "", "Value bogus is not a valid option for Enum: Mode"},
            {"nums", "", "Invalid input - a number was expected"},
            {"secret", "", "Invalid password (password is too short or too long)"},
            {"token", "", "Value '***' should be no more than 4 characters long"},
        };
        DataSet errors = e.toDataSet();
        // ASSERT, because the loop below indexes expected, which has seven entries; a longer error
        // list would read past its end.
        ASSERT_EQ(DataSet::getLenFunc()(errors), 7) << DataSet::toXML(errors, false, true);
        int i = 0;
        for (DataSet::Iterator it = errors.begin(); !it.atEnd(); ++it, ++i) {
            DataSet error = *it;
            EXPECT_STREQ(error.get("name").value(), expected[i].name);
            EXPECT_STREQ(error.get("desc").value(), expected[i].desc);
            std::string row;
            error.getOptionalStringVal("row", row);
            EXPECT_EQ(row, expected[i].row) << expected[i].name;
        }
        expectNoSecrets(DataSet::toXML(errors));
    }
    // Missing members were completed; unknown ones stay until no error.
    EXPECT_STREQ(obj.get("title").value(), "none");
    EXPECT_TRUE(obj.isExist("extra"));
}

TEST_F(SchemaValidationTest, UseDefaultRepairsWithOneLinePerRepair) {
    DataSet obj = badHost();
    std::vector<std::string> messages;
    // Returns true because the object was changed. A message names the class that holds the field,
    // such as Inner.b or Item.size, where the strict errors gave the path from Host. Filling in
    // the missing title adds no message.
    EXPECT_TRUE(host->validate(obj, nullptr, TypeInterface::USE_DEFAULT, none, &messages));
    std::vector<std::string> expected = {
        "Validation of Inner.b failed (Value 99 is greater than the defined maximum 10). Using "
        "default setting.",
        "Validation of Host.count failed (Value 42 is greater than the defined maximum 10). Using "
        "default setting.",
        "Validation of Item.size failed (Value -5 is less than the defined minimum 0). Using "
        "default setting.",
        "Validation of Host.mode failed (Value bogus is not a valid option for Enum: Mode). Using "
        "default setting.",
        "Removed int[] element - Invalid input - a number was expected",
        "Validation of Host.secret failed (Invalid password (password is too short or too long)). "
        "Using default setting.",
        "Validation of Host.token failed (Value '***' should be no more than 4 characters long). "
        "Using default setting.",
        "Remove Host.extra element - No field with id extra",
    };
    EXPECT_EQ(messages, expected);
    for (const std::string& m : messages) expectNoSecrets(m);
    EXPECT_STREQ(obj.get("a/b").value(), "1");
    EXPECT_STREQ(obj.get("count").value(), "3");
    // The path picks the list item by its primary key, here the name z. The item stays in the list
    // with its size reset to 0.
    EXPECT_STREQ(obj.get("items/z/size").value(), "0");
    EXPECT_STREQ(obj.get("mode").value(), "auto");
    // A bad element of a plain list is dropped instead of being replaced by a default, so 1 and 3
    // remain.
    EXPECT_EQ(DataSet::getLenFunc()(obj.get("nums")), 2);
    // secret is optional and has no default, so falling back to the default leaves it without a
    // value.
    EXPECT_EQ(obj.get("secret"), DataSet::NullDataSet);
    EXPECT_STREQ(obj.get("title").value(), "none");
    EXPECT_FALSE(obj.isExist("extra"));
    EXPECT_TRUE(obj.get("items/x").hasUUID());
}

TEST_F(SchemaValidationTest, FillMissingOnlyCompletesTheStructure) {
    DataSet obj = badHost();
    // This mode adds what is absent, here title and the UUIDs of the items, and leaves values
    // alone: count stays 42 although its maximum is 10.
    EXPECT_TRUE(host->validate(obj, nullptr, TypeInterface::FILL_MISSING, none, nullptr));
    EXPECT_STREQ(obj.get("title").value(), "none");
    EXPECT_STREQ(obj.get("count").value(), "42");
    EXPECT_TRUE(obj.isExist("extra"));
    DataSet items = obj.get("items");
    // The key look-up ignores case: Y finds the item named y.
    EXPECT_NE(items.findByPrimaryKey("Y"), DataSet::NullDataSet);
    EXPECT_TRUE(items.get("y").hasUUID());
    // A structural error ends the object's walk: later fields stay unvisited.
    DataSet holder(DataSet::OBJ, "Holder");
    // a comes before z and its class is abstract, so the walk ends at a. The result is false
    // rather than an exception, and z does not get its default 1.
    holder.setAttribute("a", DataSet(DataSet::OBJ, "Abstract"));
    EXPECT_FALSE(mSchema->getClass("Holder")->validate(holder, nullptr,
                                                       TypeInterface::FILL_MISSING, none, nullptr));
    EXPECT_FALSE(holder.isExist("z"));
}

TEST_F(SchemaValidationTest, KeepCurrentKeepsValidStoredValues) {
    DataSet current(DataSet::OBJ, "Host");
    current.set("a/b", DataSet("5"));
    current.setAttribute("count", DataSet("7"));
    // An empty list offers no stored counterpart for the item z, so its bad size falls back to the
    // default, as the third message below says.
    current.setAttribute("items", DataSet(DataSet::LIST));
    current.setAttribute("mode", DataSet("manual"));
    current.setAttribute("nums", list({"4"}));
    current.setAttribute("secret", DataSet("pw12345"));
    // A stored value replaces a bad one but not an absent one: badHost has no title, so the result
    // is the schema default "none" and not "cur".
    current.setAttribute("title", DataSet("cur"));
    current.setAttribute("token", DataSet("ok"));
    DataSet obj = badHost();
    std::vector<std::string> messages;
    EXPECT_TRUE(host->validate(obj, nullptr, TypeInterface::KEEP_CURRENT, current, &messages));
    std::vector<std::string> expected = {
        "Validation of Inner.b failed (Value 99 is greater than the defined maximum 10). Keeping "
        "current setting.",
        "Validation of Host.count failed (Value 42 is greater than the defined maximum 10). "
        "Keeping current setting.",
        "Validation of Item.size failed (Value -5 is less than the defined minimum 0). Using "
        "default setting.",
        "Validation of Host.mode failed (Value bogus is not a valid option for Enum: Mode). "
        "Keeping current setting.",
        "Removed int[] element - Invalid input - a number was expected",
        "Validation of Host.secret failed (Invalid password (password is too short or too long)). "
        "Keeping current setting.",
        "Validation of Host.token failed (Value '***' should be no more than 4 characters long). "
        "Keeping current setting.",
        "Remove Host.extra element - No field with id extra",
    };
    EXPECT_EQ(messages, expected);
    for (const std::string& m : messages) expectNoSecrets(m);
    EXPECT_STREQ(obj.get("a/b").value(), "5");
    EXPECT_STREQ(obj.get("count").value(), "7");
    EXPECT_STREQ(obj.get("mode").value(), "manual");
    EXPECT_STREQ(obj.get("token").value(), "ok");
    EXPECT_STREQ(obj.get("title").value(), "none");
    // The password was put into current in clear but comes back obscured, so it is compared
    // through Password, which recovers the clear text.
    std::string secret = obj.get("secret").value();
    EXPECT_TRUE(Password::isObscured(secret));
    EXPECT_EQ(Password(secret).getClear(), "pw12345");

    // Without the first field in current, the whole object falls back to
    // the defaults.
    DataSet partial(DataSet::OBJ, "Host");
    // 7 would be a valid count, yet the result below is 3, the default.
    partial.setAttribute("count", DataSet("7"));
    DataSet again = badHost();
    // Emptied so that index 1 means the second message of this run; index 0 belongs to Inner.b.
    messages.clear();
    host->validate(again, nullptr, TypeInterface::KEEP_CURRENT, partial, &messages);
    EXPECT_STREQ(again.get("count").value(), "3");
    EXPECT_EQ(messages.at(1),
              "Validation of Host.count failed (Value 42 is greater than the defined maximum 10). "
              "Using default setting.");
}

TEST_F(SchemaValidationTest, ClassesCommandsAndListKeys) {
    DataSet other(DataSet::OBJ, "Other");
    EXPECT_THROW(host->validate(other, nullptr, TypeInterface::STRICT, none, nullptr),
                 TypeMismatchEx);
    // The class name of an object must match in case as well, so host is not accepted for Host.
    DataSet lower(DataSet::OBJ, "host");
    EXPECT_THROW(host->validate(lower, nullptr, TypeInterface::STRICT, none, nullptr),
                 TypeMismatchEx);
    DataSet abstractObj(DataSet::OBJ, "Abstract");
    EXPECT_THROW(mSchema->getClass("Abstract")->validate(abstractObj, nullptr,
                                                          TypeInterface::STRICT, none, nullptr),
                 AbstractClassEx);

    // A completely defaulted object is valid, and validating changes it.
    DataSet fresh(DataSet::OBJ, "Host");
    // a, count, items, mode and title are mandatory but can be completed from the schema, so the
    // empty object passes and the first call returns true. The second finds nothing left to change
    // and returns false.
    EXPECT_TRUE(host->validate(fresh, nullptr, TypeInterface::STRICT, none, nullptr));
    EXPECT_FALSE(host->validate(fresh, nullptr, TypeInterface::STRICT, none, nullptr));

    // A list that carries a key its type does not declare loses it.
    DataSet keyed(DataSet::LIST, "x");
    fresh.setAttribute("nums", keyed);
    // nums is declared without a primaryKey; dropping the key counts as a change, hence true.
    EXPECT_TRUE(host->validate(fresh, nullptr, TypeInterface::STRICT, none, nullptr));
    EXPECT_EQ(fresh.get("nums").element()->Attribute("key"), nullptr);

    try {
        // The overload with a method name checks the parameter of a command. run declares one, so
        // nullptr is refused.
        host->validate("run", nullptr);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Method run expects a parameter");
    }
    // b is not set; its default lets an empty Inner pass as the parameter.
    DataSet param(DataSet::OBJ, "Inner");
    EXPECT_NO_THROW(host->validate("run", &param));
    DataSet anything("x");
    // ping declares no parameter, and one passed anyway is tolerated. The next line shows that
    // method names ignore case.
    EXPECT_NO_THROW(host->validate("ping", &anything));
    EXPECT_NO_THROW(host->validate("PING", nullptr));
    EXPECT_THROW(host->validate("nope", nullptr), NoSuchElementEx);

    // Without a message list a repair goes to the event log, not to a text.
    DataSet obj = badHost();
    EXPECT_TRUE(host->validate(obj, nullptr, TypeInterface::USE_DEFAULT, none, nullptr));
    EXPECT_STREQ(obj.get("count").value(), "3");
}

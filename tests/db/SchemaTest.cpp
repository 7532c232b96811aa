// Loading schema.xml: the bad-schema fixtures and their message chains,
// redeclaration and order rules, defaults, look-ups and the enumeration
// conversions.
#include "db/Field.h"
#include "db/Method.h"
#include "db/Schema.h"
#include "tests/support/SourceTree.h"
#include "db/SchemaClass.h"
#include "db/SchemaEnum.h"
#include "db/SchemaExceptions.h"
#include "db/TypesMap.h"

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

// A parsed schema document and the schema built from it; the document
// outlives the schema, as the database keeps it.
struct LoadedSchema {
    // Members are destroyed in reverse order of declaration, so doc has to stay above schema;
    // swapping the two would free the XML tree while the schema built from it still exists.
    TiXmlDocument doc;
    std::unique_ptr<Schema> schema;

    explicit LoadedSchema(const std::string& xml) {
        doc.Parse(xml.c_str());
        EXPECT_FALSE(doc.Error()) << doc.ErrorDesc();
        schema.reset(new Schema(doc.RootElement()));
        // setInstance gets a raw pointer while schema keeps the ownership. The free functions
        // enumOrdinal, enumId and enumString take no schema, so the tests that call them need a
        // published one.
        Schema::setInstance(schema.get());
    }
    // The body runs before the members are destroyed, so the published pointer is cleared while
    // the schema is still alive and does not dangle into a later test.
    ~LoadedSchema() { Schema::setInstance(nullptr); }
    SchemaClass* cls(const char* id) { return schema->getClass(id); }
};

}  // namespace

// Loads one broken fixture per row and checks the exception that the Schema constructor throws.
// getFullText must give the whole chain, from the outermost context down to the cause, one message
// per line, while what() gives the first line. The file name is streamed into the checks so that a
// failure can be traced to its row.
TEST(SchemaTest, BadSchemaFixturesFailWithTheirMessageChains) {
    struct Case {
        const char* file;
        // The code belongs to the innermost cause, not to the wrapping context: unknown_base.xml
        // reports DBEX_NO_SUCH_ELEMENT for its last line, although its first line says that class
        // B is invalid.
        DBExTypes code;
        const char* fullText;
    } cases[] = {
        {"root_not_schema.xml", DBEX_MANDATORY_ELEMENT_MISSING,
         "Manadatory element schema is missing in root"},
        {"child_without_id.xml", DBEX_MANDATORY_ATTRIBUTE_MISSING,
         "Manadatory attribute id is missing in whatever"},
        {"class_child_without_id.xml", DBEX_MANDATORY_ATTRIBUTE_MISSING,
         "Invalid schema class A\nManadatory attribute id is missing in note"},
        {"enum_class_collision.xml", DBEX_DUPLICATE_SCHEMA_ELEMENT,
         "Duplicate enum elements with the same id: color"},
        {"class_enum_collision.xml", DBEX_DUPLICATE_SCHEMA_ELEMENT,
         "Duplicate class elements with the same id: COLOR"},
        {"duplicate_class.xml", DBEX_DUPLICATE_SCHEMA_ELEMENT,
         "Duplicate class elements with the same id: a"},
        {"class_used_before_declared.xml", DBEX_NO_SUCH_ELEMENT,
         "Invalid schema class A\nInvalid field b\nNo enum with id B"},
        {"class_names_itself.xml", DBEX_NO_SUCH_ELEMENT,
         "Invalid schema class A\nInvalid field self\nNo enum with id A"},
        {"duplicate_field.xml", DBEX_DUPLICATE_SCHEMA_ELEMENT,
         "Invalid schema class A\nInvalid field x\nDuplicate field elements with the same id: x"},
        {"duplicate_method_case.xml", DBEX_DUPLICATE_SCHEMA_ELEMENT,
         "Invalid schema class A\nInvalid method Run\nDuplicate method elements with the same "
         "id: Run"},
        {"redeclared_inherited_method.xml", DBEX_DUPLICATE_SCHEMA_ELEMENT,
         "Invalid schema class B\nInvalid method run\nDuplicate method elements with the same "
         "id: run"},
        {"unknown_base.xml", DBEX_NO_SUCH_ELEMENT, "Invalid schema class B\nNo class with id A"},
        {"default_without_child.xml", DBEX_NULL_VALUE_ACCESS,
         "Invalid schema class A\nInvalid field x\nNull value access"},
        {"default_out_of_range.xml", DBEX_INVALID_VALUE,
         "Invalid schema class A\nInvalid field x\nValue 9 is greater than the defined maximum 5"},
        {"default_bad_structure.xml", DBEX_GENERAL,
         "Invalid schema class A\nInvalid field x\nValue 1 can not be inside <obj> element"},
        {"password_default_refused.xml", DBEX_INVALID_VALUE,
         "Invalid schema class A\nInvalid field pw\nValue '***' should be no more than 3 "
         "characters long"},
        {"enum_array_type.xml", DBEX_TYPE_MISMATCH, "Type mismatch - actual [list] expected [val]"},
        {"enum_without_type.xml", DBEX_MANDATORY_ATTRIBUTE_MISSING,
         "Manadatory attribute type is missing in enum"},
        {"enum_duplicate_option.xml", DBEX_DUPLICATE_SCHEMA_ELEMENT,
         "Invalid schema enum E\nInvalid option in Enum: E\nDuplicate option elements with the "
         "same id: A"},
        {"enum_empty_option.xml", DBEX_MANDATORY_ELEMENT_MISSING,
         "Invalid schema enum E\nInvalid option in Enum: E\nManadatory element Value is missing "
         "in option"},
        {"enum_option_without_id.xml", DBEX_MANDATORY_ATTRIBUTE_MISSING,
         "Invalid schema enum E\nInvalid option in Enum: E\nManadatory attribute id is missing "
         "in option"},
        {"enum_bad_option_value.xml", DBEX_TYPE_MISMATCH,
         "Invalid schema enum E\nInvalid option in Enum: E\nInvalid input - a number was "
         "expected"},
        {"enum_duplicate_meta.xml", DBEX_DUPLICATE_SCHEMA_ELEMENT,
         "Invalid schema enum E\nInvalid meta TOPIC\nDuplicate meta elements with the same id: "
         "TOPIC"},
        {"primary_key_not_array.xml", DBEX_GENERAL,
         "Invalid schema class A\nInvalid field x\nPrimary key can be defined only on arrays"},
        {"primary_key_unknown_field.xml", DBEX_NO_SUCH_ELEMENT,
         "Invalid schema class A\nInvalid field l\nInvalid primary key or unique "
         "constraint\nNo field with id nope"},
        {"primary_key_empty.xml", DBEX_GENERAL,
         "Invalid schema class A\nInvalid field l\nPrimary key must contain field name"},
        {"unique_empty.xml", DBEX_GENERAL,
         "Invalid schema class A\nInvalid field l\nUnique field must contain field name"},
        {"unique_without_primary_key.xml", DBEX_GENERAL,
         "Invalid schema class A\nInvalid field l\nUnique constraint with no primary key"},
        {"bad_boolean_attribute.xml", DBEX_INVALID_ATTRIBUTE,
         "Invalid schema class A\nInvalid field x\nInvalid attribute mandatory"},
        {"bad_integer_attribute.xml", DBEX_INVALID_ATTRIBUTE,
         "Invalid schema class A\nInvalid field x\nInvalid attribute min"},
        {"field_without_type.xml", DBEX_MANDATORY_ATTRIBUTE_MISSING,
         "Invalid schema class A\nInvalid field x\nManadatory attribute type is missing in field"},
        {"duplicate_meta_case.xml", DBEX_DUPLICATE_SCHEMA_ELEMENT,
         "Invalid schema class A\nInvalid meta color\nDuplicate meta elements with the same id: "
         "color"},
        {"method_unknown_param.xml", DBEX_NO_SUCH_ELEMENT,
         "Invalid schema class A\nInvalid method run\nNo enum with id Nope"},
    };
    for (const Case& c : cases) {
        TiXmlDocument doc(sourcePath(std::string("tests/fixtures/schema/") + c.file).c_str());
        // ASSERT leaves the test function, so a fixture that cannot be read ends the loop and the
        // rows after it are not run; the EXPECT checks below let the loop go on.
        ASSERT_TRUE(doc.LoadFile()) << c.file;
        try {
            Schema schema(doc.RootElement());
            ADD_FAILURE() << c.file << " loaded";
        } catch (const DBException& e) {
            EXPECT_EQ(e.getFullText(), c.fullText) << c.file;
            EXPECT_EQ(e.getExType(), c.code) << c.file;
            // Cuts the chain at its first newline. For unknown_base.xml find returns 22, which
            // leaves "Invalid schema class B"; a text of one line gives npos, and substr then
            // returns it whole.
            std::string first = c.fullText;
            EXPECT_EQ(e.what(), first.substr(0, first.find('\n'))) << c.file;
        }
    }
}

TEST(SchemaTest, ShippedSchemaLoadsAndBuildsItsRoot) {
    TiXmlDocument doc(sourcePath("res/schema.xml").c_str());
    ASSERT_TRUE(doc.LoadFile()) << doc.ErrorDesc();
    Schema schema(doc.RootElement());
    SchemaClass* device = schema.getClass("Device");
    // getField throws NoSuchElementEx for an unknown id, so the absence of an exception is the
    // presence check.
    for (const char* engine : {"config", "status", "defaults", "proc", "logs"})
        EXPECT_NO_THROW(device->getField(engine)) << engine;
    DataSet root = device->construct();
    EXPECT_STREQ(root.getClass(), "Device");
    EXPECT_STREQ(root.get("status").getClass(), "Status");
    EXPECT_STREQ(root.get("status/device").getClass(), "DeviceStatus");
    DataSet schedule = schema.getClass("Schedule")->construct();
    EXPECT_STREQ(schedule.get("mode").value(), "never");
    DataSet none;
    // validate returns whether it had to change the object. False after a strict pass therefore
    // means that construct left nothing to fill in, and that the defaults obey their own limits.
    EXPECT_FALSE(schema.getClass("Schedule")->validate(schedule, nullptr, TypeInterface::STRICT,
                                                       none, nullptr));
    EXPECT_EQ(schema.getEnum("ScheduleType")->intVal("window"), 6);
}

TEST(SchemaTest, RedeclarationOrderAndFlags) {
    // The whatever element and the note inside Level are unknown children and load without error.
    // The one in Derived still carries an id, because a class child without one is refused, as
    // class_child_without_id.xml shows.
    LoadedSchema s(R"(<schema>
        <class id="Target"><field id="name" type="str"/></class>
        <class id="Base">
            <field id="b" type="int"><default><val>1</val></default></field>
            <field id="a" type="int"><default><val>2</val></default></field>
            <field id="link" type="ref" mandatory="false"/>
            <method id="run" param="int" readonly="true"/>
            <meta id="hasRefs"/>
        </class>
        <class id="Derived" extends="Base">
            <field id="z" type="str" mandatory="false"/>
            <field id="b" type="int"><default><val>5</val></default></field>
            <field id="a" type="str"/>
            <field id="Z" type="int" min="0"/>
            <meta id="abstract">false</meta>
            <meta id="topic">db</meta>
            <whatever id="ignored"/>
        </class>
        <enum id="Level" type="int" strict="false"><option id="LOW">10</option>
            <option id="MID">20</option><option id="HIGH">30</option><note/></enum>
        <enum id="Color" type="str"><option id="R">red</option><option id="G">green</option>
            <meta id="topic">paint</meta></enum>
    </schema>)");
    SchemaClass* base = s.cls("Base");
    SchemaClass* derived = s.cls("derived");
    EXPECT_TRUE(base->hasRefs);
    EXPECT_FALSE(derived->hasRefs);  // only an inherited reference field
    EXPECT_TRUE(derived->abstract);  // the meta's text is not read
    // Meta ids ignore case. The second argument is the fallback for a missing meta; nullptr means
    // there is none, so the look-up throws.
    EXPECT_EQ(derived->getMeta("TOPIC", nullptr), "db");
    EXPECT_EQ(derived->getMeta("none", "dflt"), "dflt");
    EXPECT_THROW(derived->getMeta("none", nullptr), NoSuchElementEx);

    // Inherited fields first in the base's name order, then own ones in
    // document order; a redeclaration keeps its number but uses one up.
    EXPECT_EQ(derived->fields.at("a").order, 0);
    EXPECT_EQ(derived->fields.at("b").order, 1);
    EXPECT_EQ(derived->fields.at("link").order, 2);
    EXPECT_EQ(derived->fields.at("z").order, 3);
    // Numbers 0 to 2 went to the inherited a, b and link, and z took 3. The redeclared b and a
    // used up 4 and 5 while keeping 1 and 0, so Z gets 6. z and Z are separate fields because
    // field ids respect case.
    EXPECT_EQ(derived->fields.at("Z").order, 6);
    // Redeclared with a default: only the default is taken over.
    Field* b = derived->getField("b");
    EXPECT_FALSE(b->inherited);
    EXPECT_STREQ(b->defaultValue->value(), "5");
    // The redeclaration must work on Derived's own field: if both classes shared one Field, the
    // base default would have turned from 1 to 5.
    EXPECT_STREQ(base->getField("b")->defaultValue->value(), "1");
    Field* a = derived->getField("a");
    EXPECT_FALSE(a->inherited);
    // Redeclared as str without a default, a keeps the inherited type int and default 2, while its
    // inherited flag is cleared.
    EXPECT_STREQ(a->type.typeName, "int");
    EXPECT_STREQ(a->defaultValue->value(), "2");
    EXPECT_TRUE(derived->getField("link")->inherited);
    EXPECT_THROW(derived->getField("A"), NoSuchElementEx);
    // Unlike fields, methods are found regardless of case. The owner stays the class that declared
    // the method, so the inherited run still points to Base.
    Method* run = derived->getMethod("RUN");
    EXPECT_EQ(run->owner, base);
    EXPECT_TRUE(run->readonly);

    // Ranges: none without bounds, one open end otherwise.
    EXPECT_EQ(derived->getField("z")->range, nullptr);
    // ASSERT, because the next line dereferences the pointer. With min at 0 and no max, the open
    // upper end becomes LLONG_MAX.
    ASSERT_NE(derived->getField("Z")->range, nullptr);
    EXPECT_EQ(*derived->getField("Z")->range, TypeInterface::Range(0, LLONG_MAX));
    EXPECT_FALSE(derived->getField("z")->mandatory);
    EXPECT_FALSE(derived->getField("z")->cascade);

    // isExtends is one-way and strict: a subclass extends its base, but a base does not extend its
    // subclass, nor a class itself.
    EXPECT_TRUE(derived->isExtends(base));
    EXPECT_FALSE(base->isExtends(derived));
    EXPECT_FALSE(base->isExtends(base));
    // Narrows a class by name: a subclass name gives the subclass, while a known but unrelated
    // name or nullptr falls back to the class asked. A name that no class has throws instead.
    EXPECT_EQ(base->getRealSchemaClass("Derived"), derived);
    EXPECT_EQ(base->getRealSchemaClass("Target"), base);
    EXPECT_EQ(base->getRealSchemaClass(nullptr), base);
    EXPECT_THROW(base->getRealSchemaClass("Nope"), NoSuchElementEx);
    EXPECT_THROW(s.schema->getEnum("Base"), NoSuchElementEx);
}

// Two numberings meet here. For the int enum Level the number is the option's own value, for the
// str enum Color it is the position from 0. The way back from number to text goes by position for
// both, so for Level the two directions are not inverse.
TEST(SchemaTest, EnumerationConversions) {
    LoadedSchema s(R"(<schema>
        <enum id="Level" type="int"><option id="LOW">10</option>
            <option id="MID">20</option><option id="HIGH">30</option></enum>
        <enum id="Color" type="str"><option id="R">red</option><option id="G">Green</option></enum>
    </schema>)");
    SchemaEnum* level = s.schema->getEnum("level");
    EXPECT_EQ(level->intVal("20"), 20);
    EXPECT_EQ(level->intVal("25"), -1);
    std::string out;
    // Position 1 is the second option, MID, hence 20. The value 20 taken as a position is past the
    // last index 2 and is refused, as is -1.
    EXPECT_TRUE(level->stringVal(1, out));
    EXPECT_EQ(out, "20");
    EXPECT_FALSE(level->stringVal(20, out));
    EXPECT_FALSE(level->stringVal(-1, out));

    // Enum names and string values match regardless of case: GREEN finds the option stored as
    // Green. An unknown enum gives -1 and a null id here without throwing.
    struct Case {
        const char* enumName;
        const char* value;
        int ordinal;
        const char* id;
    } cases[] = {
        {"Color", "red", 0, "R"},     {"color", "GREEN", 1, "G"}, {"Color", "blue", -1, nullptr},
        {"Level", "30", 30, "HIGH"},  {"Nope", "red", -1, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(enumOrdinal(c.enumName, c.value), c.ordinal) << c.value;
        const char* id = enumId(c.enumName, c.value);
        EXPECT_STREQ(id, c.id) << c.value;
    }
    // The throwing variant differs for an unknown enum; a value missing from a known enum still
    // comes back as -1.
    EXPECT_THROW(enumOrdinalThrows("Nope", "red"), NoSuchElementEx);
    EXPECT_EQ(enumOrdinalThrows("Color", "blue"), -1);
    EXPECT_TRUE(enumString("Color", 1, out));
    EXPECT_EQ(out, "Green");
    EXPECT_FALSE(enumString("Nope", 0, out));
    EXPECT_EQ(enumString("Color", 0), "red");
    try {
        // Color has positions 0 and 1, so 7 has no text. This overload returns the string itself
        // and has no flag to signal that, so it throws, with the number and the enum name
        // available from getVal and getType.
        enumString("Color", 7);
        ADD_FAILURE();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "BUG - can't find ordinal7 in enum Color");
        EXPECT_EQ(e.getExType(), DBEX_TYPE_MISMATCH);
        EXPECT_EQ(e.getVal(), "7");
        EXPECT_EQ(e.getType(), "Color");
    }
}

TEST(SchemaTest, TypesMapHoldsTheEighteenPrimitives) {
    for (const char* name : {"int", "str", "bool", "ipv4", "ipv6", "netAddr", "date", "time",
                             "dateTime", "duration", "password", "machine_password", "username",
                             "groupname", "email", "ref", "objName", "url"})
        EXPECT_NE(TypesMap::instance()->find(name), nullptr) << name;
    EXPECT_EQ(TypesMap::instance()->find("Int"), nullptr);
    // A name already taken must be refused. The map is shared through instance(), so storing this
    // nullptr would spoil int for tests that run later in the same process.
    EXPECT_FALSE(TypesMap::instance()->insert("int", nullptr));
}

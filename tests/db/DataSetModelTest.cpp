/*
 * Pins down how single DataSet handles and the lists built from them behave: typed reads,
 * construction, iteration, adding, key and UUID indexing, cloning and merging. Most tests build a
 * small tree with the dstest helpers, change it through one handle and read it back through
 * another. That works because handles compare equal when they refer to the same node, not when
 * their contents match. Exception texts are compared literally, so their wording is part of the
 * contract. The tests share no state and can run in any order.
 */
#include "common/tBaseTimeDate.h"
#include "common/uuidString.h"
#include "db/DataSet.h"
#include "db/DataSetCompare.h"
#include "tests/db/DataSetTestUtil.h"

#include <tinyxml.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using dstest::namedList;
using dstest::record;
using dstest::texts;

namespace {

enum Reader { INT, INT64, BOOL, DOUBLE };

struct ReaderCase {
    const char* text;
    Reader reader;
    double expected;      // when error is null
    const char* error;    // the exact message when the read fails
};

// The readers differ in how much of the text has to fit. INT and DOUBLE stop at the first
// character they can't use, so "12abc" gives 12 and "-1e3x" gives -1000. INT64 accepts a trailing
// blank but rejects "12abc". It also takes the base from the prefix: "0x10" is 16 and "017" is
// octal 15. 9223372036854775808 is one above the largest 64-bit value and is refused, not clamped.
// BOOL takes true and false in either case, but not "1".
const ReaderCase kReaderCases[] = {
    {"12abc", INT, 12, nullptr},
    {"  -7", INT, -7, nullptr},
    {"0x10", INT, 0, nullptr},  // scanf %d reads the 0
    {"abc", INT, 0, "Invalid input - a number was expected"},
    {"", INT, 0, "Invalid input - a number was expected"},
    {"0x10", INT64, 16, nullptr},
    {"017", INT64, 15, nullptr},
    {"12 ", INT64, 12, nullptr},
    {"12abc", INT64, 0, "Invalid input - a number was expected"},
    {"9223372036854775808", INT64, 0, "Invalid input - a number was expected"},
    {"", INT64, 0, "Invalid input - a number was expected"},
    {"TRUE", BOOL, 1, nullptr},
    {"false", BOOL, 0, nullptr},
    {"yes", BOOL, 0, "Type mismatch - actual [string] expected [bool]"},
    {"1", BOOL, 0, "Type mismatch - actual [string] expected [bool]"},
    {"2.5", DOUBLE, 2.5, nullptr},
    {"-1e3x", DOUBLE, -1000, nullptr},
    {"x", DOUBLE, 0, "Invalid input - a number was expected"},
};

// Brings each result to double so that one table column can hold the expected value for all four
// readers. The INT64 rows that succeed are small enough to convert exactly, and a boolean becomes
// 1 or 0.
double readAs(const DataSet& v, Reader r) {
    switch (r) {
    case INT: return v.intValue();
    case INT64: return static_cast<double>(v.int64Value());
    case BOOL: return v.boolValue() ? 1 : 0;
    case DOUBLE: return v.doubleValue();
    }
    // Reached only for a value outside the enum, since each enumerator returns inside the switch.
    return 0;
}

}  // namespace

TEST(DataSetModel, TypedReadersFollowTheirParsers) {
    for (const ReaderCase& c : kReaderCases) {
        // Names the row in a failure message, because all rows go through the same assertion
        // lines.
        SCOPED_TRACE(std::string(c.text) + " reader " + std::to_string(c.reader));
        DataSet v(c.text);
        if (!c.error) {
            EXPECT_DOUBLE_EQ(readAs(v, c.reader), c.expected);
            continue;
        }
        try {
            readAs(v, c.reader);
            // ADD_FAILURE records the miss and lets the remaining rows run; FAIL would leave the
            // whole test at this row.
            ADD_FAILURE() << "no exception";
        } catch (const TypeMismatchEx& e) {
            EXPECT_STREQ(e.what(), c.error);
            EXPECT_EQ(e.getExType(), DBEX_TYPE_MISMATCH);
        }
    }
}

// The default comes back when the text can't be parsed and also when there is nothing to parse, as
// with a null handle or an object. The type of the default picks the overload: 7 goes through the
// int parser, so "12abc" gives 12, while 7LL goes through the stricter 64-bit parser and the same
// text gives 7.
TEST(DataSetModel, DefaultReadersNeverThrow) {
    DataSet obj(DataSet::OBJ);
    DataSet emptyVal(DataSet::VAL);
    EXPECT_EQ(DataSet("abc").intValue(7), 7);
    EXPECT_EQ(DataSet("12abc").intValue(7), 12);
    EXPECT_EQ(DataSet("0x10").intValue(7LL), 16LL);
    EXPECT_EQ(DataSet("12abc").intValue(7LL), 7LL);
    EXPECT_FALSE(DataSet("yes").boolValue(false));
    EXPECT_TRUE(DataSet("True").boolValue(false));
    EXPECT_EQ(DataSet().intValue(3), 3);
    EXPECT_EQ(obj.intValue(3), 3);
    EXPECT_TRUE(emptyVal.boolValue(true));
    EXPECT_STREQ(DataSet().value("dflt"), "dflt");
    // The text reader is less forgiving than the numeric ones: a null handle yields the default,
    // but an object is the wrong kind and throws.
    EXPECT_THROW(obj.value("dflt"), TypeMismatchEx);
}

// Two failures are kept apart: a handle on an object has a kind, just not the expected one, while
// a null handle has no kind to report and gets its own exception type.
TEST(DataSetModel, ValueOnWrongKindOrNullHandle) {
    try {
        DataSet(DataSet::OBJ).value();
        FAIL();
    } catch (const TypeMismatchEx& e) {
        EXPECT_STREQ(e.what(), "Type mismatch - actual [obj] expected [val]");
    }
    try {
        DataSet().value();
        FAIL();
    } catch (const NullValueAccessEx& e) {
        EXPECT_STREQ(e.what(), "Null value access");
    }
}

// Whatever the argument type, the value is held as text. A double is written with six decimals,
// and 9000000000 needs more than 32 bits, so it shows that the long long constructor doesn't
// narrow.
TEST(DataSetModel, ConstructorsWriteTheirTexts) {
    EXPECT_STREQ(DataSet(2.5).value(), "2.500000");
    EXPECT_STREQ(DataSet(true).value(), "true");
    EXPECT_STREQ(DataSet(-3).value(), "-3");
    EXPECT_STREQ(DataSet(9000000000LL).value(), "9000000000");
    tDateTime when(1700000000L);
    EXPECT_EQ(std::string(DataSet(when).value()), when.strVal(true));

    // A value made from the kind alone can be read but has nothing for setValue to write to, so
    // setting it throws. A value built from a text accepts a new one.
    DataSet kindVal(DataSet::VAL);
    EXPECT_STREQ(kindVal.value(), "");
    EXPECT_THROW(kindVal.setValue("x"), NullValueAccessEx);
    DataSet emptyText("");
    emptyText.setValue("x");
    EXPECT_STREQ(emptyText.value(), "x");

    // The cast selects the const char* constructor, which turns a null pointer into a null handle.
    // The next check shows identity at work: two values with the same text are still unequal.
    EXPECT_EQ(DataSet(static_cast<const char*>(nullptr)), DataSet::NullDataSet);
    EXPECT_NE(DataSet("a"), DataSet("a"));
    try {
        DataSet(DataSet::VAL, "x");
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Specifying type data is legal for objects and lists only");
    }
}

// A UUID has 128 bits, which makes 22 base64 characters once the '=' padding is cut off. The short
// form also uses '_' where base64 has '/'. The constructor accepts this form but stores the long
// text form, and getUUIDBase64 derives the short one again.
TEST(DataSetModel, ObjectUuidIsStoredInTextFormOnlyWithAClass) {
    uuidString u;
    std::string shortForm = u.base64();
    shortForm = shortForm.substr(0, shortForm.find('='));
    for (char& c : shortForm)
        if (c == '/') c = '_';
    DataSet typed(DataSet::OBJ, "User", shortForm.c_str());
    EXPECT_STREQ(typed.getClass(), "User");
    EXPECT_EQ(std::string(typed.getUUIDstr()), u.stringVal());
    EXPECT_EQ(typed.getUUIDBase64(), shortForm);
    // Without a class name the uuid argument is dropped, even though it is given in the long form
    // here.
    DataSet untyped(DataSet::OBJ, nullptr, u.stringVal().c_str());
    EXPECT_FALSE(untyped.hasUUID());
    EXPECT_EQ(untyped.getClass(), nullptr);
}

// Unknown kinds are answered in two ways. A numeric kind outside the enum gives null or false, but
// an unknown element name throws. "att" counts as unknown because it wraps a member of an object
// and isn't a kind of its own.
TEST(DataSetModel, KindHelpers) {
    EXPECT_STREQ(DataSet::type2element(DataSet::LIST), "list");
    EXPECT_EQ(DataSet::type2element(static_cast<DataSet::Type>(3)), nullptr);
    EXPECT_EQ(DataSet::element2type("val"), DataSet::VAL);
    try {
        DataSet::element2type("att");
        FAIL();
    } catch (const TypeMismatchEx& e) {
        EXPECT_STREQ(e.what(), "Type mismatch - actual [att] expected []");
    }
    EXPECT_FALSE(DataSet().isArray());
    EXPECT_FALSE(DataSet().isArrayElement());
    DataSet list(DataSet::LIST);
    EXPECT_TRUE(list.isEmptyList());
    list.add(DataSet("x"));
    EXPECT_TRUE(list.get(0).isArrayElement());
    EXPECT_FALSE(list.isType(static_cast<DataSet::Type>(7)));
    EXPECT_THROW(DataSet("x").isEmptyList(), TypeMismatchEx);
    EXPECT_THROW(list.getClass(), TypeMismatchEx);
    // The length function counts direct children, so it works for the elements of a list and for
    // the members of an object.
    EXPECT_EQ(DataSet::getLenFunc()(list), 1);
    EXPECT_EQ(DataSet::getLenFunc()(record({{"a", "1"}, {"b", "2"}})), 2);
}

// On an object the iterator yields the member's value when dereferenced and the member's name
// through getId. The postfix form returns the old position, as usual for iterators.
TEST(DataSetModel, IterationYieldsMemberValuesAndIds) {
    DataSet obj = record({{"a", "1"}, {"b", "2"}});
    DataSet::Iterator it = obj.begin();
    EXPECT_STREQ(it.getId(), "a");
    EXPECT_STREQ((*it).value(), "1");
    DataSet::Iterator old = it++;
    EXPECT_STREQ(old.getId(), "a");
    EXPECT_STREQ(it.getId(), "b");
    ++it;
    EXPECT_TRUE(it.atEnd());
    // Advancing an iterator that is already at the end leaves it there.
    ++it;
    EXPECT_TRUE(it.atEnd());
    try {
        DataSet("x").begin();
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Can't iterate over scalar value");
    }
    EXPECT_THROW(DataSet().begin(), NullValueAccessEx);
}

// Index -1 appends, and an index below the length inserts in front of the element there. An index
// equal to the length is refused, as 3 of 3 shows, so appending to a filled list needs -1. The
// empty list is the exception and takes 0.
TEST(DataSetModel, AddPositions) {
    struct Case {
        int initial;
        int index;
        // Not read in the rows that expect an error.
        int expectedPos;
        const char* error;
    } cases[] = {
        {3, -1, 3, nullptr},
        {0, 0, 0, nullptr},
        {3, 0, 0, nullptr},
        {3, 2, 2, nullptr},
        {3, 3, 0, "Index out of bound - index [3] bound [3]"},
        {0, 1, 0, "Index out of bound - index [1] bound [0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.index));
        DataSet list(DataSet::LIST);
        for (int i = 0; i < c.initial; ++i) list.add(DataSet(i));
        if (c.error) {
            try {
                list.add(DataSet("new"), c.index);
                ADD_FAILURE();
            } catch (const IndexOutOfBoundEx& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        EXPECT_EQ(list.add(DataSet("new"), c.index), c.expectedPos);
        EXPECT_STREQ(list.get(c.expectedPos).value(), "new");
    }
    DataSet list(DataSet::LIST);
    EXPECT_THROW(list.add(DataSet()), NullValueAccessEx);
    EXPECT_THROW(DataSet("x").add(DataSet("y")), TypeMismatchEx);
}

// Adding an object writes a fresh UUID into the caller's object and stores a copy with the same
// UUID. The caller's handle therefore carries a UUID already in use, and a second add of it
// collides.
TEST(DataSetModel, AddingTheSameObjectTwiceIsADuplicateUuid) {
    DataSet list(DataSet::LIST);
    DataSet obj = record({{"a", "1"}});
    list.add(obj);
    ASSERT_TRUE(obj.hasUUID());
    EXPECT_STREQ(list.get(0).getUUIDstr(), obj.getUUIDstr());
    try {
        list.add(obj);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Duplicate UUID ") + obj.getUUIDstr());
    }
    // The refused copy stays in the list, so the length is 2 after the exception. A handler can't
    // assume that a failed add left the list as it was.
    EXPECT_EQ(DataSet::getLenFunc()(list), 2);
}

TEST(DataSetModel, NoUuidFlagIsRecordedAndLeavesValueAlone) {
    DataSet list(DataSet::LIST);
    DataSet obj = record({{"a", "1"}});
    // The third argument suppresses the UUID for both the caller's object and the stored copy, and
    // the list element records the choice in an attribute.
    list.add(obj, -1, true);
    EXPECT_FALSE(obj.hasUUID());
    EXPECT_FALSE(list.get(0).hasUUID());
    EXPECT_STREQ(list.element()->Attribute("noUUID"), "1");
}

// The key comparator decides what counts as a duplicate, and by default it ignores case. The
// exception carries the member name and the refused text separately, so a handler needn't take the
// message apart.
TEST(DataSetModel, DuplicateKeysFollowTheKeyComparator) {
    DataSet insensitive = namedList({"abc"});
    try {
        insensitive.add(record({{"name", "ABC"}}));
        FAIL();
    } catch (const DuplicateElementEx& e) {
        EXPECT_STREQ(e.what(), "An object already exists with the same name (ABC)");
        EXPECT_EQ(e.getName(), "name");
        EXPECT_EQ(e.getVal(), "ABC");
    }
    EXPECT_EQ(insensitive.findByPrimaryKey("ABC"), insensitive.get(0));

    // With the case-sensitive comparator both spellings live side by side, and a third one, "Abc",
    // matches neither.
    DataSet sensitive = namedList({"abc", "ABC"}, true);
    EXPECT_EQ(sensitive.findByPrimaryKey("abc"), sensitive.get(0));
    EXPECT_EQ(sensitive.findByPrimaryKey("ABC"), sensitive.get(1));
    EXPECT_EQ(sensitive.findByPrimaryKey("Abc"), DataSet::NullDataSet);
    dstest::expectIndexed(sensitive, "name");
}

// An element of a keyed list must have a key text. A missing member is reported under its own
// name, while a member that exists without a value is reported as "Primary Key", so the message
// tells the two apart.
TEST(DataSetModel, KeyMemberMissingOrValueless) {
    DataSet list(DataSet::LIST, "name");
    try {
        list.add(record({{"other", "x"}}));
        FAIL();
    } catch (const NoSuchAttributeEx& e) {
        EXPECT_STREQ(e.what(), "No such attribute name");
    }
    DataSet valueless(DataSet::OBJ);
    valueless.setAttribute("name", DataSet());
    try {
        list.add(valueless);
        FAIL();
    } catch (const NoSuchAttributeEx& e) {
        EXPECT_STREQ(e.what(), "No such attribute Primary Key");
    }
}

TEST(DataSetModel, UniqueFieldIgnoresCase) {
    DataSet list(DataSet::LIST);
    // The second member is unique in addition to the key. The keys "a" and "b" differ, so the
    // refusal below can come only from the mail text.
    list.createIndex("name", "mail", false);
    list.add(record({{"name", "a"}, {"mail", "x@y"}}));
    try {
        list.add(record({{"name", "b"}, {"mail", "X@Y"}}));
        FAIL();
    } catch (const DuplicateElementEx& e) {
        EXPECT_STREQ(e.what(), "An object already exists with the same mail (X@Y)");
    }
    EXPECT_STREQ(list.getUniqueField(), "mail");
    EXPECT_STREQ(list.getPrimaryKey(), "name");
}

TEST(DataSetModel, SetValueOnKeyMemberMovesTheKey) {
    DataSet list = namedList({"abc", "def"});
    DataSet first = list.get(0);
    // Writing to the key member has to reach the index of the list that holds the record, or the
    // old key would still find it.
    first.get("name").setValue("xyz");
    EXPECT_EQ(list.findByPrimaryKey("xyz"), first);
    EXPECT_EQ(list.findByPrimaryKey("abc"), DataSet::NullDataSet);
    EXPECT_THROW(first.get("name").setValue("def"), DuplicateElementEx);
    EXPECT_STREQ(first.get("name").value(), "def");  // the new text stays

    // In a list of plain values the element's own text serves as the key, so setValue on the
    // element itself moves it in the index.
    DataSet values = dstest::valueList({"a", "b"}, "");
    values.get(1).setValue("c");
    EXPECT_EQ(values.findByPrimaryKey("c"), values.get(1));
    EXPECT_EQ(values.findByPrimaryKey("b"), DataSet::NullDataSet);
}

// Passing false records the new key name but doesn't index the elements already present, so
// looking up "a" finds nothing. Passing true builds the index from them. On an object the same
// call sets the class instead.
TEST(DataSetModel, SetTypeDataReindexesOnlyWhenAsked) {
    DataSet list(DataSet::LIST);
    list.add(record({{"name", "a"}}));
    list.add(record({{"name", "b"}}));
    list.setTypeData("name", false);
    EXPECT_EQ(list.findByPrimaryKey("a"), DataSet::NullDataSet);
    list.setTypeData("name", true);
    dstest::expectIndexed(list, "name");
    DataSet obj(DataSet::OBJ);
    obj.setTypeData("Klass", false);
    EXPECT_STREQ(obj.getClass(), "Klass");
    try {
        DataSet("v").setTypeData("x", false);
        FAIL();
    } catch (const TypeMismatchEx& e) {
        EXPECT_STREQ(e.what(), "Type mismatch - actual [val] expected [obj or list]");
    }
}

// A clone needs indexes over its own nodes, for the outer list and for lists nested in it. If they
// still pointed into the original, they would dangle once the inner block ends.
TEST(DataSetModel, CloneIndexOutlivesTheOriginal) {
    DataSet copy;
    std::string uuidOfB;
    {
        DataSet outer = namedList({"a", "b"});
        DataSet inner = namedList({"x", "y"});
        outer.get("b").setAttribute("children", inner);
        uuidOfB = outer.get("b").getUUIDstr();
        copy = outer.clone();
        // Changed after cloning, so finding "changed" in the copy would mean that the two share
        // data.
        outer.get("a").get("name").setValue("changed");
    }
    // Every handle on the original is gone: its tree and indexes are freed.
    dstest::expectIndexed(copy, "name");
    DataSet b = copy.get("b");
    // The parent shows that the key lookup led into the copied tree.
    EXPECT_EQ(b.element()->Parent(), copy.element());
    EXPECT_EQ(copy.getByUUID(uuidOfB.c_str()), b);
    EXPECT_EQ(copy.findByPrimaryKey("changed"), DataSet::NullDataSet);
    DataSet children = b.get("children");
    dstest::expectIndexed(children, "name");
    EXPECT_THROW(children.add(record({{"name", "X"}})), DuplicateElementEx);
    children.get("y").get("name").setValue("z");
    EXPECT_EQ(children.findByPrimaryKey("z"), children.get(1));
}

// TinyXML copies elements and attributes but knows nothing of the index. The key name is answered
// from the index, so it is null for the raw copy too.
TEST(DataSetModel, RawTinyXmlCopyCarriesNoIndex) {
    DataSet list = namedList({"a"});
    DataSet raw(list.element()->Clone()->ToElement());
    EXPECT_FALSE(raw.hasIndexes());
    EXPECT_EQ(raw.getPrimaryKey(), nullptr);
    EXPECT_TRUE(list.hasIndexes());
}

// Merging writes a UUID into source elements that have none. The source's own index has to learn
// of it, otherwise the source couldn't find its element by the UUID it now carries.
TEST(DataSetModel, MergeListsIndexesUuidsGivenInPlace) {
    DataSet target = namedList({"a"});
    DataSet source(DataSet::LIST, "name");
    source.add(record({{"name", "b"}}), -1, true);
    ASSERT_FALSE(source.get(0).hasUUID());
    target.mergeLists(source);
    DataSet b = source.get(0);
    ASSERT_TRUE(b.hasUUID());
    EXPECT_EQ(source.getByUUID(b.getUUIDstr()), b);
    EXPECT_EQ(target.findByPrimaryKey("b").getUUIDstr(), std::string(b.getUUIDstr()));
    DataSet notAList = record({{"a", "1"}});
    EXPECT_THROW(notAList.mergeLists(source), TypeMismatchEx);
    // A scalar source fails when the merge starts to iterate over it, so the message differs from
    // the type mismatch raised for a target that isn't a list.
    DataSet scalar("x");
    try {
        target.mergeLists(scalar);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Can't iterate over scalar value");
    }
}

TEST(DataSetModel, IndexAttributesAndUuidHelpers) {
    DataSet list = namedList({"a"});
    // Dropping the key doesn't drop indexing as a whole.
    list.resetPrimaryKey();
    EXPECT_TRUE(list.hasIndexes());
    EXPECT_EQ(list.getPrimaryKey(), nullptr);
    // The key attribute in parsed XML doesn't make the list keyed until an index is built.
    DataSet unindexed = dstest::parse("<list key=\"name\"><val>a</val></list>");
    EXPECT_EQ(unindexed.getPrimaryKey(), nullptr);

    DataSet obj(DataSet::OBJ);
    // The result says whether a UUID was made; an existing one is kept.
    EXPECT_TRUE(obj.generateUUID());
    EXPECT_FALSE(obj.generateUUID());
    EXPECT_TRUE(uuidString::isUUID(obj.getUUIDstr()));
    obj.changeUUID("00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(obj.getUUIDBase64(), std::string(22, 'A'));
    obj.resetUUID();
    EXPECT_FALSE(obj.hasUUID());
    EXPECT_FALSE(DataSet().hasUUID());
}

// On success the call fills copy with a separate record of equal content and owner with the list
// itself. The member name has to match in case, so "Name" is turned down.
TEST(DataSetModel, IsAttributePrimaryKeyCopiesTheRecord) {
    DataSet list = namedList({"a"});
    DataSet copy, owner;
    DataSet element = list.get(0);
    EXPECT_FALSE(element.isAttributePrimaryKey(copy, owner, "Name"));
    ASSERT_TRUE(element.isAttributePrimaryKey(copy, owner, "name"));
    EXPECT_EQ(owner, list);
    EXPECT_NE(copy, element);
    EXPECT_TRUE(equal(copy, element, true, true));
}

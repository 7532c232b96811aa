/*
 * Exercises slash-separated paths into nested records and lists, for reading and for writing. Each
 * step is interpreted by the node reached so far: a member name on an object; a key, UUID or
 * position on a list. Reads go through get and its variants, while writes go through set,
 * setAttribute and add, which must also keep the index of an enclosing list in step. After a write
 * the tests look the value up again by path, key or UUID. They do so after some refused writes
 * too, because a write that throws may still leave its value in the tree.
 */
#include "common/uuidString.h"
#include "db/DataSet.h"
#include "tests/db/DataSetTestUtil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

using dstest::namedList;
using dstest::record;
using dstest::texts;

namespace {

// root { users: [abc {age 1}, def] keyed by name, plain: [x, y], a { b: "1" },
//        empty: (no value) }
DataSet fixture() {
    DataSet root(DataSet::OBJ, "Root");
    DataSet users = namedList({"abc", "def"});
    users.get("abc").setAttribute("age", DataSet("1"));
    root.setAttribute("users", users);
    root.setAttribute("plain", dstest::valueList({"x", "y"}));
    DataSet a(DataSet::OBJ);
    a.setAttribute("b", DataSet("1"));
    root.setAttribute("a", a);
    root.setAttribute("empty", DataSet());
    return root;
}

// UUIDs are generated afresh on each run, so the table can hold only a placeholder for them. The 6
// is the length of "{uuid}", and a path without it comes back unchanged.
std::string substitute(std::string path, const std::string& uuid) {
    size_t at = path.find("{uuid}");
    if (at != std::string::npos) path.replace(at, 6, uuid);
    return path;
}

}  // namespace

// A keyed list reads a step as a key, ignoring case, or as a UUID, but not as a position:
// "users/0" looks for the key 0 and fails. An unkeyed list reads leading digits as a position, so
// "plain/1x" is element 1. Member names are case-sensitive, so "a/B" fails where "users/ABC"
// works. A member without a value is a null handle at the end of a path, but a step beyond it
// throws.
TEST(DataSetPath, LookUpTable) {
    // NUL stands for a null handle returned without an exception, as for a well-formed UUID that
    // isn't in the list. SELF means that the path has no steps and leads back to root.
    enum Outcome { TEXT, NUL, SELF, THROWS };
    struct Case {
        const char* path;
        Outcome outcome;
        const char* expected;  // text, or the exception message
    } cases[] = {
        {"", SELF, nullptr},
        {"/", SELF, nullptr},
        {"a//b/", TEXT, "1"},
        {"users/abc/age", TEXT, "1"},
        {"users/ABC/age", TEXT, "1"},
        {"users/{uuid}/age", TEXT, "1"},
        {"users/0", THROWS, "No object exists with the name 0"},
        {"users/zzz", THROWS, "No object exists with the name zzz"},
        {"plain/1", TEXT, "y"},
        {"plain/1x", TEXT, "y"},
        {"plain/5", THROWS, "Index out of bound - index [5] bound [2]"},
        {"plain/-1", THROWS, "Index out of bound - index [-1] bound [2]"},
        {"plain/x", THROWS, "Type mismatch - actual [string] expected [int or UUID or primaryKey]"},
        {"plain/6f1c3c4e-1b7a-4c55-9d7e-0a3f6a9b1c2d", NUL, nullptr},
        {"nope/b", THROWS, "No such attribute nope"},
        {"a/B", THROWS, "No such attribute B"},
        {"empty", NUL, nullptr},
        {"empty/x", THROWS, "Null value access"},
        {"a/b/c", THROWS, "Type mismatch - actual [val] expected [obj]"},
    };
    DataSet root = fixture();
    std::string uuid = root.get("users/abc").getUUIDstr();
    for (const Case& c : cases) {
        std::string path = substitute(c.path, uuid);
        SCOPED_TRACE(path);
        if (c.outcome == THROWS) {
            try {
                root.get(path);
                ADD_FAILURE() << "no exception";
            } catch (const DBException& e) {
                EXPECT_STREQ(e.what(), c.expected);
            }
            // Each failure in the table becomes a null handle here. Since get also returns one for
            // a member without a value, the result alone doesn't tell a caller which case it met.
            EXPECT_EQ(root.getPathNoThrow(path), DataSet::NullDataSet);
            continue;
        }
        DataSet found = root.get(path);
        if (c.outcome == SELF) {
            EXPECT_EQ(found, root);
        } else if (c.outcome == NUL) {
            EXPECT_EQ(found, DataSet::NullDataSet);
        } else {
            EXPECT_STREQ(found.value(), c.expected);
        }
    }
    EXPECT_THROW(DataSet().get(""), NullValueAccessEx);
}

// The find form answers a missing key with a null handle, while the get form throws. With true as
// its second argument the get form takes a UUID in place of the key as well.
TEST(DataSetPath, KeyedListLookUps) {
    DataSet users = namedList({"abc"});
    DataSet abc = users.get(0);
    EXPECT_EQ(users.getByPrimaryKey("abc", true), abc);
    EXPECT_EQ(users.getByPrimaryKey(abc.getUUIDstr(), true), abc);
    EXPECT_EQ(users.findByPrimaryKey("missing"), DataSet::NullDataSet);
    try {
        users.getByPrimaryKey("missing", true);
        FAIL();
    } catch (const NoSuchKeyEx& e) {
        EXPECT_STREQ(e.what(), "No object exists with the name missing");
        EXPECT_EQ(e.getExType(), DBEX_NO_SUCH_KEY);
    }
    DataSet plain = dstest::valueList({"x"});
    try {
        plain.getByPrimaryKey("x", false);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Can't access a list with no primary key by name - x");
    }
    // The UUID text is copied before it is put in upper case, so the record keeps its own. The
    // lookup still succeeds because UUIDs are compared without regard to case.
    std::string upper = abc.getUUIDstr();
    for (char& ch : upper) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(users.getByUUID(upper.c_str()), abc);
    EXPECT_EQ(users.getByUUID(nullptr), DataSet::NullDataSet);
    EXPECT_THROW(abc.getByUUID(upper.c_str()), TypeMismatchEx);
}

// A freshly parsed list has no index, so a UUID step has to be resolved from the elements
// themselves. The path is in upper case and the attribute in lower case, which shows that this
// route ignores case as well.
TEST(DataSetPath, UnindexedListFindsUuidByScanning) {
    DataSet list = dstest::parse(
        "<list><obj uuid=\"6f1c3c4e-1b7a-4c55-9d7e-0a3f6a9b1c2d\"><att id=\"n\"><val>1</val>"
        "</att></obj></list>");
    EXPECT_FALSE(list.hasIndexes());
    EXPECT_STREQ(list.get("6F1C3C4E-1B7A-4C55-9D7E-0A3F6A9B1C2D/n").value(), "1");
}

TEST(DataSetPath, SubPathsAndIndexAccess) {
    DataSet root = fixture();
    DataSet a = root.get("a");
    // The number says how many leading steps to skip. Skipping 2 of "x/y/b" leaves "b", skipping 3
    // leaves nothing and gives the start node, and 4 is more than the path has. Skipped steps
    // aren't looked up: a has no member x.
    EXPECT_EQ(a.getSubPath("x/y/b", 2).value(), std::string("1"));
    EXPECT_EQ(a.getSubPath("x/y/b", 3), a);
    EXPECT_THROW(a.getSubPath("x/y/b", 4), InvalidAttributeEx);
    DataSet plain = root.get("plain");
    EXPECT_STREQ(plain.getByKey(1).value(), "y");
    EXPECT_STREQ(plain.getIndex(0).value(), "x");
    EXPECT_THROW(plain.get(2), IndexOutOfBoundEx);
    EXPECT_THROW(a.get(0), TypeMismatchEx);
}

// Missing steps on the way are created as records without a class. The returned handle refers to
// the node now in the tree, which is why it equals a later get of the same path.
TEST(DataSetPath, SetCreatesIntermediateRecords) {
    DataSet obj(DataSet::OBJ);
    DataSet placed = obj.set("a/b/c", DataSet("v"));
    EXPECT_STREQ(placed.value(), "v");
    EXPECT_EQ(obj.get("a/b/c"), placed);
    EXPECT_EQ(obj.get("a").getClass(), nullptr);
    EXPECT_EQ(obj.get("a/b").getClass(), nullptr);
    // An intermediate member without value is replaced by a record too.
    obj.setAttribute("e", DataSet());
    obj.set("e/f", DataSet("w"));
    EXPECT_STREQ(obj.get("e/f").value(), "w");
    EXPECT_THROW(DataSet().set("a", DataSet("x")), NullValueAccessEx);
}

// Setting an existing member removes it and appends the new one, so x goes from first place to
// last. Code that depends on member order has to allow for this.
TEST(DataSetPath, SettingAMemberMovesItLast) {
    DataSet obj = record({{"x", "1"}, {"y", "2"}, {"z", "3"}});
    obj.setAttribute("x", DataSet("9"));
    std::vector<std::string> ids;
    for (DataSet::Iterator it = obj.begin(); !it.atEnd(); ++it) ids.push_back(it.getId());
    EXPECT_EQ(ids, (std::vector<std::string>{"y", "z", "x"}));
    EXPECT_STREQ(obj.get("x").value(), "9");
    try {
        obj.setAttribute("", DataSet("1"));
        FAIL();
    } catch (const InvalidAttributeEx& e) {
        EXPECT_STREQ(e.what(), "Invalid attribute ");
    }
}

// The value passed in is the very node that the call would replace. It has to be recognised, or
// the old member would be removed together with the value meant to stay.
TEST(DataSetPath, SettingAMemberToItsOwnValueChangesNothing) {
    DataSet obj = record({{"x", "1"}, {"y", "2"}});
    DataSet x = obj.get("x");
    EXPECT_EQ(obj.setAttribute("x", x), x);
    EXPECT_STREQ(obj.begin().getId(), "x");
    EXPECT_STREQ(x.value(), "1");
}

// The new value sits inside the member being replaced, so it must be secured before the old member
// is deleted.
TEST(DataSetPath, SettingAMemberToPartOfItsOldValue) {
    DataSet obj(DataSet::OBJ);
    obj.set("a/b", DataSet("inner"));
    DataSet placed = obj.setAttribute("a", obj.get("a/b"));
    EXPECT_STREQ(placed.value(), "inner");
    EXPECT_STREQ(obj.get("a").value(), "inner");
}

// The step "__class__" sets the class of the node reached instead of adding a member, and set then
// returns that node. A plain value can't have a class, so the step throws there.
TEST(DataSetPath, ClassStep) {
    DataSet obj(DataSet::OBJ);
    DataSet result = obj.set("__class__", DataSet("Foo"));
    EXPECT_EQ(result, obj);
    EXPECT_STREQ(obj.getClass(), "Foo");
    obj.setAttribute("v", DataSet("1"));
    try {
        obj.set("v/__class__", DataSet("Foo"));
        FAIL();
    } catch (const TypeMismatchEx& e) {
        EXPECT_STREQ(e.what(), "Type mismatch - actual [val] expected [obj or list]");
    }
}

TEST(DataSetPath, ReplacedKeyedElementIsFoundByItsNewKeyOnly) {
    DataSet root(DataSet::OBJ);
    root.setAttribute("list", namedList({"abc", "def"}));
    DataSet replacement = record({{"name", "xyz"}});
    // The key "abc" only selects which element to replace. The new record takes over its position,
    // 0, but is indexed under its own key "xyz", and it is given a UUID because it had none.
    DataSet result = root.set("list/abc", replacement);
    EXPECT_EQ(result, replacement);
    ASSERT_TRUE(replacement.hasUUID());
    DataSet list = root.get("list");
    EXPECT_EQ(list.findByPrimaryKey("xyz"), list.get(0));
    EXPECT_EQ(list.findByPrimaryKey("abc"), DataSet::NullDataSet);
    EXPECT_STREQ(list.get(0).getUUIDstr(), replacement.getUUIDstr());
    dstest::expectIndexed(list, "name");

    try {
        // On a keyed list set only replaces. An unknown key isn't taken as a request to add, and
        // the list keeps its two elements.
        root.set("list/nope", record({{"name", "q"}}));
        FAIL();
    } catch (const NoSuchKeyEx& e) {
        EXPECT_STREQ(e.what(), "No object exists with the name nope");
    }
    EXPECT_EQ(texts(list, "name"), (std::vector<std::string>{"xyz", "def"}));

    // Taking another element's key: replaced anyway, then refused.
    EXPECT_THROW(root.set("list/xyz", record({{"name", "def"}})), DuplicateElementEx);
    EXPECT_EQ(texts(list, "name"), (std::vector<std::string>{"def", "def"}));
}

TEST(DataSetPath, ReplaceByPositionAndUuid) {
    DataSet list(DataSet::LIST);
    list.add(record({{"n", "1"}}));
    list.add(record({{"n", "2"}}));
    // Copied into a string because the replacement removes the element that holds this text.
    std::string oldUuid = list.get(1).getUUIDstr();
    DataSet value = record({{"n", "3"}});
    // Replacing by position has to swap the UUIDs in the index too: the old one must stop working
    // and the new one must lead to element 1.
    list.set("1", value);
    EXPECT_EQ(list.getByUUID(oldUuid.c_str()), DataSet::NullDataSet);
    EXPECT_EQ(list.getByUUID(value.getUUIDstr()), list.get(1));
    DataSet next = record({{"n", "4"}});
    list.set(std::string(value.getUUIDstr()).c_str(), next);
    EXPECT_STREQ(list.get("1/n").value(), "4");
    DataSet other = record({{"n", "5"}});
    // Writing to an unknown UUID throws, unlike reading, which gives a null handle.
    EXPECT_THROW(list.setByUUID("6f1c3c4e-1b7a-4c55-9d7e-0a3f6a9b1c2d", other),
                 NullValueAccessEx);
    try {
        list.set("x", record({}));
        FAIL();
    } catch (const TypeMismatchEx& e) {
        EXPECT_STREQ(e.what(), "Type mismatch - actual [string] expected [int]");
    }
    EXPECT_THROW(list.set(5, record({})), IndexOutOfBoundEx);
    EXPECT_THROW(list.set(0, DataSet()), NullValueAccessEx);
}

TEST(DataSetPath, EmptyPathReplacesTheElementInItsParent) {
    DataSet list = namedList({"abc", "def"});
    DataSet h = list.get("abc");
    // The new record takes the place of h in its list, and h goes on to refer to the element
    // there, now found under the new key.
    DataSet result = h.set("", record({{"name", "new"}}));
    EXPECT_EQ(result, h);
    EXPECT_EQ(list.findByPrimaryKey("new"), h);
    EXPECT_EQ(list.findByPrimaryKey("abc"), DataSet::NullDataSet);
    // A free-standing object has no parent in which it could be replaced.
    DataSet root(DataSet::OBJ);
    try {
        root.set("", DataSet("x"));
        FAIL();
    } catch (const InvalidAttributeEx& e) {
        EXPECT_STREQ(e.what(), "Invalid attribute \"\"");
    }
}

// Replacing the key member as a whole updates the list's index, just as setValue on that member
// does. "DEF" then collides with "def" because case is ignored, and the refused text stays in the
// record.
TEST(DataSetPath, SetAttributeOnKeyMemberReindexes) {
    DataSet list = namedList({"abc", "def"});
    DataSet abc = list.get(0);
    abc.setAttribute("name", DataSet("ghi"));
    EXPECT_EQ(list.findByPrimaryKey("ghi"), abc);
    EXPECT_EQ(list.findByPrimaryKey("abc"), DataSet::NullDataSet);
    try {
        abc.setAttribute("name", DataSet("DEF"));
        FAIL();
    } catch (const DuplicateElementEx& e) {
        EXPECT_STREQ(e.what(), "An object already exists with the same name (DEF)");
    }
    EXPECT_STREQ(abc.get("name").value(), "DEF");
}

TEST(DataSetPath, AddByPath) {
    DataSet root = fixture();
    // The steps lead to the list and -1 appends to it. The fixture has two users, so the new one
    // lands at position 2.
    std::vector<std::string> steps{"users"};
    EXPECT_EQ(root.add(steps, record({{"name", "ghi"}}), -1), 2);
    EXPECT_TRUE(root.get("users/ghi").hasUUID());
    EXPECT_THROW(root.add(steps, DataSet(), -1), NullValueAccessEx);
}

// An absent member makes the optional readers return false and leave the variable alone. A member
// that is present but unreadable still throws, and i keeps its 5 through that call too.
TEST(DataSetPath, OptionalMemberReaders) {
    DataSet obj = record({{"n", "abc"}, {"i", "12"}, {"b", "TRUE"}, {"s", "text"}});
    int i = 5;
    try {
        obj.getOptionalIntVal("n", i);
        FAIL();
    } catch (const TypeMismatchEx& e) {
        EXPECT_STREQ(e.what(), "Invalid input - a number was expected");
    }
    EXPECT_FALSE(obj.getOptionalIntVal("absent", i));
    EXPECT_EQ(i, 5);
    EXPECT_TRUE(obj.getOptionalIntVal("i", i));
    EXPECT_EQ(i, 12);
    long long l = 0;
    EXPECT_TRUE(obj.getOptionalInt64Val("i", l));
    EXPECT_EQ(l, 12);
    std::string s;
    EXPECT_TRUE(obj.getOptionalStringVal("s", s));
    EXPECT_EQ(s, "text");
    bool b = false;
    EXPECT_TRUE(obj.getOptionalBoolVal("b", b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(obj.getBoolValueIfExist("absent", true));
    // Unlike the optional readers, this one doesn't throw when the text isn't a boolean.
    EXPECT_FALSE(obj.getBoolValueIfExist("n", false));
    EXPECT_TRUE(obj.getBoolValueIfExist("b", false));
    EXPECT_THROW(DataSet("v").isExist("x"), TypeMismatchEx);
    EXPECT_THROW(obj.getAttribute("absent"), NoSuchAttributeEx);
}

// The pointer is written as decimal text, but that text alone is never turned back into a pointer.
// getObject also needs a link set up by setObject, so a number from parsed XML or from a newly
// built value gives null. The target is a local variable here: the tree refers to it without
// owning it.
TEST(DataSetPath, ObjectLinksComeOnlyFromThisProcess) {
    int target = 0;
    DataSet obj(DataSet::OBJ);
    DataSet placed = obj.setObject("filterObj", &target);
    EXPECT_EQ(obj.getObject("filterObj"), &target);
    EXPECT_STREQ(placed.value(),
                 std::to_string(reinterpret_cast<intptr_t>(&target)).c_str());
    // In-process copies carry the link.
    DataSet list(DataSet::LIST);
    list.add(obj);
    EXPECT_EQ(list.get(0).getObject("filterObj"), &target);
    EXPECT_EQ(obj.clone().getObject("filterObj"), &target);

    // The same number arriving as data is never a pointer.
    std::string xml = "<obj><att id=\"filterObj\"><val>" +
                      std::to_string(reinterpret_cast<intptr_t>(&target)) +
                      "</val></att></obj>";
    DataSet inbound = dstest::parse(xml.c_str());
    EXPECT_EQ(inbound.getObject("filterObj"), nullptr);
    DataSet copied(DataSet::OBJ);
    copied.setAttribute("filterObj", DataSet(placed.value()));
    EXPECT_EQ(copied.getObject("filterObj"), nullptr);

    // A rewritten text breaks the link instead of redirecting it.
    obj.get("filterObj").setValue("12345");
    EXPECT_EQ(obj.getObject("filterObj"), nullptr);

    // A member without a value gives null, whereas an absent member throws.
    obj.setAttribute("none", DataSet());
    EXPECT_EQ(obj.getObject("none"), nullptr);
    try {
        obj.getObject("absent");
        FAIL();
    } catch (const NoSuchAttributeEx& e) {
        EXPECT_STREQ(e.what(), "No such attribute absent");
    }
}

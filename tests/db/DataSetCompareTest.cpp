/*
 * Fixes the rules for comparing DataSet trees and lists, joining lists, and removing or replacing
 * elements. Elements of two lists are paired by primary key, by UUID or, for plain values, by
 * their text, and which of these applies decides the result or the exception. Removal and
 * replacement must keep a list's key and UUID lookups in step with its elements, so those tests
 * search again after each kind of change. Several tests reuse one list through successive steps,
 * so the order of their lines matters.
 */
#include "db/DataSet.h"
#include "db/DataSetCompare.h"
#include "tests/db/DataSetTestUtil.h"

#include <gtest/gtest.h>

#include <string>

using dstest::Members;
using dstest::namedList;
using dstest::record;
using dstest::texts;
using dstest::valueList;

namespace {

// The list is keyed by name, so each row needs a name member to be found by its key.
DataSet people(const std::vector<Members>& rows) {
    DataSet list(DataSet::LIST, "name");
    for (const Members& m : rows) list.add(record(m));
    return list;
}

}  // namespace

// Class names and member order do not count, while UUIDs count only with byUUID. Keyed lists pair
// their elements by key regardless of order and case, and plain values pair by text, each partner
// being used once.
TEST(DataSetCompare, EqualScenarios) {
    struct Case {
        const char* what;
        DataSet a;
        DataSet b;
        bool byUUID;
        bool caseSensitive;
        bool expected;
    };
    DataSet withUuid = record({{"a", "1"}});
    withUuid.generateUUID();
    DataSet withoutUuid = record({{"a", "1"}});
    DataSet keylessOne(DataSet::LIST);
    // Adding the object gives it a UUID, which clone keeps. The copy can therefore be paired by
    // UUID, but without byUUID a list of objects with no key has nothing to pair by, and even its
    // clone counts as different.
    keylessOne.add(record({{"a", "1"}}));
    Case cases[] = {
        {"values ignoring case", DataSet("Abc"), DataSet("abc"), false, false, true},
        {"values with case", DataSet("Abc"), DataSet("abc"), false, true, false},
        {"classes do not count", record({{"a", "1"}}, "X"), record({{"a", "1"}}, "Y"), false,
         false, true},
        {"member order does not count", record({{"a", "1"}, {"b", "2"}}),
         record({{"b", "2"}, {"a", "1"}}), false, false, true},
        {"missing member", record({{"a", "1"}, {"b", "2"}}), record({{"a", "1"}, {"c", "2"}}),
         false, false, false},
        {"different kinds", DataSet("1"), DataSet(DataSet::LIST), false, false, false},
        {"null and value", DataSet(), DataSet("1"), false, false, false},
        {"two nulls", DataSet(), DataSet(), false, false, true},
        {"uuid on first only", withUuid, withoutUuid, true, false, false},
        // Mended: the rule is symmetric, a UUID on either side must match.
        {"uuid on second only", withoutUuid, withUuid, true, false, false},
        {"uuid ignored without byUUID", withUuid, withoutUuid, false, false, true},
        {"keyless object lists", keylessOne, keylessOne.clone(), false, false, false},
        {"keyless object lists by uuid", keylessOne, keylessOne.clone(), true, false, true},
        {"empty lists", DataSet(DataSet::LIST), DataSet(DataSet::LIST), false, false, true},
        {"value lists reordered", valueList({"a", "b"}), valueList({"b", "a"}), false, false,
         true},
        // Mended: partners are consumed, so duplicates count.
        {"[a, a] and [a, b]", valueList({"a", "a"}), valueList({"a", "b"}), false, false, false},
        {"[a, b] and [a, a]", valueList({"a", "b"}), valueList({"a", "a"}), false, false, false},
        {"[a, a, b] and [b, a, a]", valueList({"a", "a", "b"}), valueList({"b", "a", "a"}),
         false, false, true},
        {"lengths differ", valueList({"a"}), valueList({"a", "a"}), false, false, false},
        {"keyed lists by key", namedList({"x", "y"}), namedList({"Y", "x"}), false, false, true},
        {"keyed lists, one differs", people({{{"name", "x"}, {"v", "1"}}}),
         people({{{"name", "x"}, {"v", "2"}}}), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(equal(c.a, c.b, c.byUUID, c.caseSensitive), c.expected);
        // Each case is also run with its sides swapped, since the result must not depend on the
        // order of the arguments.
        EXPECT_EQ(equal(c.b, c.a, c.byUUID, c.caseSensitive), c.expected);
    }
}

// An inner list has neither a key nor a text to pair by, so the comparison throws instead of
// answering false.
TEST(DataSetCompare, ListOfListsCannotBePaired) {
    DataSet a(DataSet::LIST);
    a.add(DataSet(DataSet::LIST));
    DataSet b = a.clone();
    EXPECT_THROW(equal(a, b, false, false), TypeMismatchEx);
}

// The first argument is the larger side: it may have extra members and list elements, but whatever
// the second one holds must be there with an equal value. Classes do not count.
TEST(DataSetCompare, Contains) {
    DataSet abc = record({{"a", "1"}, {"b", "2"}, {"c", "3"}}, "X");
    DataSet ab = record({{"a", "1"}, {"b", "2"}}, "Y");
    // A UUID on the smaller side does not get in the way, though the larger one has none.
    ab.generateUUID();
    EXPECT_TRUE(contains(abc, ab));
    EXPECT_FALSE(contains(ab, abc));
    EXPECT_FALSE(contains(abc, record({{"a", "1"}, {"b", "X"}})));
    // Case matters here, unlike in equal with its last argument false.
    EXPECT_FALSE(contains(DataSet("A"), DataSet("a")));
    EXPECT_FALSE(contains(abc, DataSet()));

    DataSet big = people({{{"name", "x"}, {"v", "1"}, {"w", "2"}}, {{"name", "y"}}});
    DataSet small = people({{{"name", "x"}, {"v", "1"}}});
    // Elements are paired by key and then tested for containment themselves: x in the larger list
    // has an additional w, and that is allowed.
    EXPECT_TRUE(contains(big, small));
    EXPECT_FALSE(contains(small, big));
    // The same name is present, but this list has no primary key, so it cannot be matched with a
    // keyed one.
    DataSet unkeyed(DataSet::LIST);
    unkeyed.add(record({{"name", "x"}}));
    EXPECT_FALSE(contains(big, unkeyed));
    EXPECT_TRUE(contains(valueList({"a", "b", "c"}), valueList({"c", "a"})));
    EXPECT_FALSE(contains(valueList({"a", "b"}), valueList({"d"})));
    // Containment is a subset test: duplicates need no second partner.
    EXPECT_TRUE(contains(valueList({"a"}), valueList({"a", "a"})));
}

TEST(DataSetCompare, GetDifferences) {
    // Filled beforehand to show that old names are cleared, even when the call returns -1.
    std::vector<std::string> names{"stale"};
    // Member a is equal on both sides, b exists only on the left and c only on the right, which
    // makes two differences.
    EXPECT_EQ(getDifferences(record({{"a", "1"}, {"b", "2"}}), record({{"a", "1"}, {"c", "3"}}),
                             names, false),
              2);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "c"}));
    // An object and a list have no members to compare, so the answer is -1 and not a count.
    EXPECT_EQ(getDifferences(record({{"a", "1"}}), DataSet(DataSet::LIST), names, false), -1);
    EXPECT_TRUE(names.empty());
    DataSet same = record({{"a", "x"}});
    EXPECT_EQ(getDifferences(same, same, names, false), 0);
    // With the last argument false, values that differ only in case are no difference.
    EXPECT_EQ(getDifferences(record({{"a", "X"}}), record({{"a", "x"}}), names, false), 0);
}

// Going from x, y to y, z, the element z is added and x is removed. The element y is on both sides
// with another v, so its old state goes to one list and its new state to the other.
TEST(DataSetCompare, CompareListsByKey) {
    DataSet before = people({{{"name", "x"}}, {{"name", "y"}, {"v", "1"}}});
    DataSet after = people({{{"name", "y"}, {"v", "2"}}, {{"name", "z"}}});
    DataSet added(DataSet::LIST), removed(DataSet::LIST), oldV(DataSet::LIST),
        newV(DataSet::LIST);
    compareLists(before, after, added, removed, oldV, newV, false, false);
    EXPECT_EQ(texts(added, "name"), std::vector<std::string>{"z"});
    EXPECT_EQ(texts(removed, "name"), std::vector<std::string>{"x"});
    EXPECT_EQ(texts(oldV, "v"), std::vector<std::string>{"1"});
    EXPECT_EQ(texts(newV, "v"), std::vector<std::string>{"2"});
    // The reported old element carries the UUID of the element in the first list, so a caller can
    // trace it back.
    EXPECT_STREQ(oldV.get(0).getUUIDstr(), before.get("y").getUUIDstr());

    // Values differing only in case are changes only when case counts.
    DataSet lower = people({{{"name", "x"}, {"v", "a"}}});
    DataSet upper = people({{{"name", "x"}, {"v", "A"}}});
    // Both calls below fill the same lists. This works because the first one, which ignores case,
    // leaves o2 empty.
    DataSet a2(DataSet::LIST), r2(DataSet::LIST), o2(DataSet::LIST), n2(DataSet::LIST);
    compareLists(lower, upper, a2, r2, o2, n2, false, false);
    EXPECT_TRUE(o2.isEmptyList());
    compareLists(lower, upper, a2, r2, o2, n2, false, true);
    EXPECT_FALSE(o2.isEmptyList());
}

TEST(DataSetCompare, CompareListsByUuidAndItsChecks) {
    DataSet before(DataSet::LIST);
    before.add(record({{"v", "1"}}));
    before.add(record({{"v", "2"}}));
    // The clone keeps the UUIDs, so its first element is recognised as the same one with v changed
    // from 1 to 9, and the element with v 2, dropped below, is reported as removed.
    DataSet after = before.clone();
    after.get(0).get("v").setValue("9");
    after.remove(1);
    DataSet added(DataSet::LIST), removed(DataSet::LIST), oldV(DataSet::LIST),
        newV(DataSet::LIST);
    compareLists(before, after, added, removed, oldV, newV, true, false);
    EXPECT_TRUE(added.isEmptyList());
    EXPECT_EQ(texts(removed, "v"), std::vector<std::string>{"2"});
    EXPECT_EQ(texts(newV, "v"), std::vector<std::string>{"9"});

    DataSet noUuid(DataSet::LIST);
    // Passing true as the last argument adds the object without giving it a UUID.
    noUuid.add(record({{"v", "1"}}), -1, true);
    try {
        compareLists(before, noUuid, added, removed, oldV, newV, true, false);
        FAIL();
    } catch (const NoSuchAttributeEx& e) {
        EXPECT_STREQ(e.what(), "No such attribute uuid");
    }
    // The missing UUID is noticed on whichever side it occurs.
    EXPECT_THROW(compareLists(noUuid, before, added, removed, oldV, newV, true, false),
                 NoSuchAttributeEx);
    try {
        // Without byUUID the lists are paired by primary key, and these have none, so the message
        // names the key instead.
        compareLists(noUuid, before, added, removed, oldV, newV, false, false);
        FAIL();
    } catch (const NoSuchAttributeEx& e) {
        EXPECT_STREQ(e.what(), "No such attribute Primary Key");
    }
    DataSet scalar("x");
    try {
        compareLists(scalar, before, added, removed, oldV, newV, true, false);
        FAIL();
    } catch (const TypeMismatchEx& e) {
        EXPECT_STREQ(e.what(), "Type mismatch - actual [val] expected [list]");
    }
    // A null DataSet given for an output is refused. The caller must pass real lists, as the calls
    // above do.
    DataSet null;
    EXPECT_THROW(compareLists(before, after, null, removed, oldV, newV, true, false),
                 NullValueAccessEx);
}

// Texts are compared exactly, including case. An element is reported when its text does not occur
// at all on the other side: going from a, a to a reports nothing, while going from a, b, b to a
// reports b twice.
TEST(DataSetCompare, CompareScalarListsIsExact) {
    struct Case {
        std::vector<std::string> before, after, added, removed;
    } cases[] = {
        {{"a", "b"}, {"b", "c"}, {"c"}, {"a"}},
        // Mended: "k=v" is its own text, not "v".
        {{"k=v"}, {"v"}, {"v"}, {"k=v"}},
        {{"Ref"}, {"ref"}, {"ref"}, {"Ref"}},
        // Presence, not counts: each reference is kept once per path.
        {{"a", "a"}, {"a"}, {}, {}},
        {{"a", "b", "b"}, {"a"}, {}, {"b", "b"}},
    };
    for (const Case& c : cases) {
        DataSet before = valueList(c.before);
        DataSet after = valueList(c.after);
        DataSet added(DataSet::LIST), removed(DataSet::LIST);
        compareScalarLists(before, after, added, removed);
        EXPECT_EQ(texts(added), c.added);
        EXPECT_EQ(texts(removed), c.removed);
    }
    DataSet keyed = valueList({"Ref"}, "");
    DataSet other = valueList({"ref"});
    DataSet added(DataSet::LIST), removed(DataSet::LIST);
    compareScalarLists(other, keyed, added, removed);
    EXPECT_EQ(texts(added), std::vector<std::string>{"Ref"});
}

// The first list decides the rows: ann and bob each get one, and eve, who appears only in the
// second list, is dropped. Each row holds one member per list, named by the label given with that
// list.
TEST(DataSetCompare, JoinListsByPrimaryKey) {
    DataSet users = namedList({"ann", "bob"});
    DataSet quotas = people({{{"name", "bob"}, {"mb", "10"}}, {{"name", "eve"}, {"mb", "5"}}});
    DataSet rows = joinListsByPrimaryKey({{"user", users}, {"quota", quotas}});
    // An ASSERT, because the checks below read rows 0 and 1.
    ASSERT_EQ(DataSet::getLenFunc()(rows), 2);
    DataSet ann = rows.get(0);
    EXPECT_STREQ(ann.get("user/name").value(), "ann");
    // The member exists even where no partner was found, and its value is null, so each row has
    // the same members.
    EXPECT_TRUE(ann.isExist("quota"));
    EXPECT_EQ(ann.get("quota"), DataSet::NullDataSet);
    EXPECT_STREQ(rows.get(1).get("quota/mb").value(), "10");
    EXPECT_TRUE(ann.hasUUID());
    // The rows have UUIDs, but the joined list itself has no primary key.
    EXPECT_EQ(rows.getPrimaryKey(), nullptr);

    // An empty list needs no key: it finds no partners, so its member is null in the rows.
    DataSet withEmpty =
        joinListsByPrimaryKey({{"user", users}, {"none", DataSet(DataSet::LIST)}});
    EXPECT_EQ(withEmpty.get("0/none"), DataSet::NullDataSet);
    try {
        joinListsByPrimaryKey({{"user", users}});
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "At least 2 lists are required for a join");
    }
    try {
        // A list with elements but no key is refused, and the message uses its label to say which
        // one.
        joinListsByPrimaryKey({{"user", users}, {"plain", valueList({"x"})}});
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Can't join lists by primary key - list plain doesn't contain "
                               "primary key");
    }
}

TEST(DataSetCompare, RemovalFamily) {
    DataSet users = namedList({"ann", "bob", "cid"});
    // Copied before the removal, so the text can still be used for lookups once the element has
    // left the list.
    std::string bobUuid = users.get("bob").getUUIDstr();
    // The key is found regardless of case.
    DataSet bob = users.removeByPrimaryKey("BOB");
    EXPECT_STREQ(bob.get("name").value(), "bob");
    // Both ways of finding the element must forget it, by UUID and by key.
    EXPECT_EQ(users.getByUUID(bobUuid.c_str()), DataSet::NullDataSet);
    EXPECT_EQ(users.findByPrimaryKey("bob"), DataSet::NullDataSet);
    users.add(bob);  // key and UUID are free again
    dstest::expectIndexed(users, "name");
    EXPECT_THROW(users.removeByPrimaryKey("zed"), NoSuchKeyEx);
    // An unknown UUID throws another exception type than an unknown key.
    EXPECT_THROW(users.removeByUUID("6f1c3c4e-1b7a-4c55-9d7e-0a3f6a9b1c2d"), NullValueAccessEx);
    DataSet byUuid = users.removeByUUID(bobUuid.c_str());
    EXPECT_STREQ(byUuid.getUUIDstr(), bobUuid.c_str());
    // On a keyed list removeByName returns the removed element itself, and not a list of matches.
    EXPECT_EQ(users.removeByName("ann").get("name").value(), std::string("ann"));
    EXPECT_EQ(texts(users, "name"), std::vector<std::string>{"cid"});

    DataSet obj = record({{"a", "1"}, {"b", "2"}});
    EXPECT_STREQ(obj.remove("a").value(), "1");
    EXPECT_EQ(obj.numAtrributes(), 1);
    try {
        obj.remove("a");
        FAIL();
    } catch (const NoSuchAttributeEx& e) {
        EXPECT_STREQ(e.what(), "No such attribute a");
    }
    // Removing by member name works on objects only. A list refuses it even when it is empty.
    EXPECT_THROW(DataSet(DataSet::LIST).remove("a"), TypeMismatchEx);
    try {
        // The bound in the message is the length: with one element, index 0 is the last valid one.
        valueList({"x"}).remove(1);
        FAIL();
    } catch (const IndexOutOfBoundEx& e) {
        EXPECT_STREQ(e.what(), "Index out of bound - index [1] bound [1]");
    }
}

// Without a key several elements can have the same text, so the result is a list of all that were
// taken, and an empty list when nothing matched. The others keep their order.
TEST(DataSetCompare, RemoveByNameWithoutIndexTakesEveryCopy) {
    DataSet values = valueList({"a", "b", "a", "c"});
    DataSet removed = values.removeByName("a");
    EXPECT_EQ(texts(removed), (std::vector<std::string>{"a", "a"}));
    EXPECT_EQ(removed.getPrimaryKey(), nullptr);
    EXPECT_EQ(texts(values), (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(values.removeByName("zzz").isEmptyList());
}

// In a list without a key the last path segment is read as a number from its leading digits, so 5
// and 5x both remove index 5. The text bob has no digits and throws.
TEST(DataSetCompare, RemoveByPath) {
    struct Case {
        const char* last;
        const char* removedText;  // null: TypeMismatchEx
    } cases[] = {{"5", "u5"}, {"5x", "u5"}, {"bob", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        // Built anew for each case, because a removal shortens the list.
        DataSet root(DataSet::OBJ);
        std::vector<std::string> names;
        // Each text repeats its index, u0 to u6, so the removed value tells which position was
        // hit.
        for (int i = 0; i < 7; ++i) names.push_back("u" + std::to_string(i));
        root.setAttribute("users", valueList(names));
        if (!c.removedText) {
            EXPECT_THROW(root.remove(std::vector<std::string>{"users", c.last}), TypeMismatchEx);
            continue;
        }
        EXPECT_STREQ(root.remove(std::vector<std::string>{"users", c.last}).value(),
                     c.removedText);
        EXPECT_EQ(DataSet::getLenFunc()(root.get("users")), 6);
    }
    DataSet root(DataSet::OBJ);
    root.setAttribute("users", namedList({"bob"}));
    root.setAttribute("x", DataSet("1"));
    // In a keyed list the last segment is the key. A path of one segment, as in the next check,
    // removes a member of the root itself.
    EXPECT_STREQ(root.remove(std::vector<std::string>{"users", "bob"}).get("name").value(),
                 "bob");
    EXPECT_STREQ(root.remove(std::vector<std::string>{"x"}).value(), "1");
}

TEST(DataSetCompare, IteratorRemovalAndReplacement) {
    DataSet users = namedList({"ann", "bob"});
    DataSet other = namedList({"x"});
    try {
        // An iterator belongs to the list that made it, and using it on another list is refused.
        users.remove(other.begin());
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Illegal erase by iterator");
    }
    DataSet::Iterator it = users.begin();
    DataSet replacement = record({{"name", "amy"}});
    // The replacement gets a UUID when it is put in place, and key lookups must find amy and no
    // longer ann.
    EXPECT_EQ(users.set(it, replacement), replacement);
    EXPECT_TRUE(replacement.hasUUID());
    EXPECT_EQ(users.findByPrimaryKey("amy"), users.get(0));
    EXPECT_EQ(users.findByPrimaryKey("ann"), DataSet::NullDataSet);
    try {
        users.set(other.begin(), record({{"name", "q"}}));
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "set: trying to set a child from the wrong parent");
    }
    // Removal returns an iterator to the following element: amy is taken out, so it points at bob.
    DataSet::Iterator next = users.remove(users.begin());
    EXPECT_STREQ((*next).get("name").value(), "bob");
    EXPECT_EQ(texts(users, "name"), std::vector<std::string>{"bob"});
    dstest::expectIndexed(users, "name");
    // An iterator made without a list is refused too.
    EXPECT_THROW(users.remove(DataSet::Iterator()), DBException);
}

// The result is positive when the first list is longer, negative when it is shorter and 0 for
// equal lengths. A plain value has no list length, so it throws.
TEST(DataSetCompare, CompareListLength) {
    EXPECT_EQ(compareListLength(valueList({}), valueList({})), 0);
    EXPECT_EQ(compareListLength(valueList({"a", "b"}), valueList({"a"})), 1);
    EXPECT_EQ(compareListLength(valueList({"a"}), valueList({"a", "b"})), -1);
    EXPECT_THROW(compareListLength(DataSet("x"), valueList({})), TypeMismatchEx);
}

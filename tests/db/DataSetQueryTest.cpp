/*
 * Covers searching and trimming lists: text queries, filters, paged queries, removal by iterator
 * and length tests. Queries return a new list and leave the source's elements in place, while
 * filter removes the rejected elements from the list it is called on. A record in a query result
 * has the same UUID as its source record. A query may therefore write UUIDs into the source, whose
 * index has to follow.
 */
#include "db/DataSet.h"
#include "db/Filter.h"
#include "db/MatcherMap.h"
#include "tests/db/DataSetTestUtil.h"

#include <gtest/gtest.h>

#include <string>

using dstest::namedList;
using dstest::record;
using dstest::texts;
using dstest::valueList;

namespace {

// The list has no key, so it can hold "web" twice. The member a contains an '=' of its own, which
// tests where a query text is split.
DataSet hosts() {
    DataSet list(DataSet::LIST);
    for (const char* n : {"web", "Web", "db", "web"})
        list.add(record({{"name", n}, {"a", std::string("b=") + n}}));
    return list;
}

DataSet stringFilter(const char* field, const char* restriction, const char* operand) {
    DataSet f(DataSet::OBJ, "StringFilter");
    f.setAttribute("field", DataSet(field));
    f.setAttribute("restriction", DataSet(restriction));
    f.setAttribute("value", DataSet(operand));
    return f;
}

}  // namespace

// The text is split at the first '=', so "a=b=db" asks for records whose member a is "b=db". The
// comparison respects case: "name=Web" finds one record, not three.
TEST(DataSetQuery, QueryTexts) {
    struct Case {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"name=web", {"web", "web"}},
        {"name=Web", {"Web"}},
        {"name=nope", {}},
        {"a=b=db", {"db"}},
    };
    DataSet list = hosts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DataSet result = list.query(c.text);
        EXPECT_EQ(texts(result, "name"), c.names);
        // Without a key the result can hold both "web" records.
        EXPECT_EQ(result.getPrimaryKey(), nullptr);
    }
    EXPECT_THROW(list.query("missing=web"), NoSuchAttributeEx);
}

// A text without a member name is looked up as a key in a keyed list, where "WEB" finds "web". In
// a list of values it is compared with the element text, and there case matters.
TEST(DataSetQuery, ValueFormUsesKeyIndexOrValueElements) {
    DataSet keyed = namedList({"web", "db"});
    EXPECT_EQ(texts(keyed.query("WEB"), "name"), std::vector<std::string>{"web"});
    EXPECT_TRUE(keyed.query("nope").isEmptyList());

    DataSet values = valueList({"web", "=web", "Web"});
    EXPECT_EQ(texts(values.query("web")), std::vector<std::string>{"web"});
    // A leading '=' leaves no member name in front of it, so the whole text is taken as the value.
    EXPECT_EQ(texts(values.query("=web")), std::vector<std::string>{"=web"});
    // Objects of an unkeyed list have no candidate in the value form.
    EXPECT_TRUE(hosts().query("web").isEmptyList());
    // With no element to examine, the unknown member goes unnoticed; on a filled list it would
    // throw.
    DataSet empty(DataSet::LIST);
    EXPECT_TRUE(empty.query("missing=x").isEmptyList());
    EXPECT_THROW(DataSet("x").query("a"), TypeMismatchEx);
    EXPECT_THROW(DataSet().query("a"), NullValueAccessEx);
}

TEST(DataSetQuery, QueryKeepsTheSourceIndexInStep) {
    DataSet list(DataSet::LIST, "name");
    list.add(record({{"name", "web"}}), -1, true);
    list.add(record({{"name", "db"}}), -1, true);
    ASSERT_FALSE(list.get(0).hasUUID());

    // The query gives the matching source record a UUID, because it had none, and returns a copy
    // with the same one.
    DataSet single = list.querySingle("web");
    ASSERT_TRUE(single.hasUUID());
    DataSet source = list.get(0);
    // The UUID given in the source is known to the source's index.
    EXPECT_STREQ(source.getUUIDstr(), single.getUUIDstr());
    EXPECT_EQ(list.getByUUID(single.getUUIDstr()), source);
    EXPECT_EQ(list.get(single.getUUIDstr()), source);
    // The clone is renamed so that its key can't collide, which leaves the UUID as the only reason
    // for the refusal.
    DataSet dup = source.clone();
    dup.setAttribute("name", DataSet("other"));
    try {
        list.add(dup);
        FAIL();
    } catch (const DBException& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Duplicate UUID ") + source.getUUIDstr());
    }
    // Removal through the index finds and drops it.
    list.removeByUUID(single.getUUIDstr());
    EXPECT_EQ(list.getByUUID(single.getUUIDstr()), DataSet::NullDataSet);
}

// No match gives a null handle and several matches throw. A single match comes back as a copy,
// which is why it isn't equal to element 2 of the source.
TEST(DataSetQuery, QuerySingle) {
    DataSet list = hosts();
    EXPECT_EQ(list.querySingle("name=nope"), DataSet::NullDataSet);
    EXPECT_STREQ(list.querySingle("name=db").get("name").value(), "db");
    EXPECT_NE(list.querySingle("name=db"), list.get(2));
    try {
        list.querySingle("name=web");
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "Multiple results match filter name=web");
    }
}

// "like" is a substring test that ignores case: "EB" keeps "web" and "Webcam", but not "w-e-b".
// The name of the restriction may be written in either case too.
TEST(DataSetQuery, LikeFilter) {
    DataSet list(DataSet::LIST);
    for (const char* n : {"web", "Webcam", "EB", "w-e-b"}) list.add(record({{"name", n}}));
    DataSet filters(DataSet::LIST);
    filters.add(stringFilter("name", "LIKE", "EB"));
    list.filter(filters);
    EXPECT_EQ(texts(list, "name"), (std::vector<std::string>{"web", "Webcam", "EB"}));
    dstest::expectIndexed(list, nullptr);

    DataSet all = valueList({"a", "b"});
    DataSet anything(DataSet::LIST);
    anything.add(stringFilter("", "like", ""));
    all.filter(anything);
    EXPECT_EQ(texts(all), (std::vector<std::string>{"a", "b"}));
    // Without filters every element stays.
    all.filter(DataSet(DataSet::LIST));
    EXPECT_EQ(texts(all), (std::vector<std::string>{"a", "b"}));
}

// The first filter alone would drop "b". It survives because the unknown restriction is noticed
// before an element is removed.
TEST(DataSetQuery, UnknownRestrictionLeavesTheListAlone) {
    DataSet list = valueList({"a", "b"});
    DataSet filters(DataSet::LIST);
    filters.add(stringFilter("", "like", "a"));
    filters.add(stringFilter("", "equals", "a"));
    try {
        list.filter(filters);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Filter 'StringFilter' with restriction 'equals' is not implemented");
    }
    EXPECT_EQ(texts(list), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(MatcherMap::sMatchMap.findMatcher("stringfilter", "Like"),
              MatcherMap::sMatchMap.findMatcher("StringFilter", "like"));
    EXPECT_NE(MatcherMap::sMatchMap.findMatcher("StringFilter", "like"), nullptr);
}

// The page starts at startFrom and holds up to countLimit elements, and truncated tells whether
// more follow. Of 7 elements, a page of 3 from position 2 leaves 5 and 6 over; of 5 elements it
// leaves none. A limit of 0 keeps nothing, while -1 sets no limit. An unreadable or negative
// startFrom counts as 0, but an unreadable countLimit throws.
TEST(DataSetQuery, AdvancedQueryPaging) {
    struct Case {
        int size;
        const char* startFrom;
        const char* countLimit;
        std::vector<std::string> kept;
        bool truncated;
    } cases[] = {
        {7, "2", "3", {"2", "3", "4"}, true},
        {5, "2", "3", {"2", "3", "4"}, false},
        {3, nullptr, "0", {}, true},
        {3, nullptr, "-1", {"0", "1", "2"}, false},
        {3, "abc", nullptr, {"0", "1", "2"}, false},
        {3, "-2", nullptr, {"0", "1", "2"}, false},
        {3, "5", "2", {}, false},
        {0, nullptr, "0", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + (c.startFrom ? c.startFrom : "-") + " " +
                     (c.countLimit ? c.countLimit : "-"));
        DataSet list(DataSet::LIST);
        for (int i = 0; i < c.size; ++i) list.add(DataSet(i));
        DataSet query(DataSet::OBJ);
        if (c.startFrom) query.setAttribute("startFrom", DataSet(c.startFrom));
        if (c.countLimit) query.setAttribute("countLimit", DataSet(c.countLimit));
        // Starts out as the opposite of the expected value, so the check fails if the call doesn't
        // set it.
        bool truncated = !c.truncated;
        DataSet result = list.advancedQuery(query, truncated);
        EXPECT_EQ(texts(result), c.kept);
        EXPECT_EQ(truncated, c.truncated);
        EXPECT_EQ(DataSet::getLenFunc()(list), c.size);
    }
    DataSet list = valueList({"a"});
    DataSet bad(DataSet::OBJ);
    bad.setAttribute("countLimit", DataSet("abc"));
    bool truncated = false;
    EXPECT_THROW(list.advancedQuery(bad, truncated), TypeMismatchEx);
}

// Filters run before the limit is applied. "web" and "webcam" pass, the limit of 1 keeps the
// first, and truncated reports the second.
TEST(DataSetQuery, AdvancedQueryFiltersACopy) {
    DataSet list = namedList({"web", "db", "webcam"});
    DataSet query(DataSet::OBJ);
    DataSet filters(DataSet::LIST);
    filters.add(stringFilter("name", "like", "web"));
    query.setAttribute("filters", filters);
    query.setAttribute("countLimit", DataSet("1"));
    bool truncated = false;
    DataSet result = list.advancedQuery(query, truncated);
    EXPECT_EQ(texts(result, "name"), std::vector<std::string>{"web"});
    EXPECT_TRUE(truncated);
    EXPECT_EQ(DataSet::getLenFunc()(list), 3);
    // The copy's index dropped the removed elements.
    EXPECT_EQ(result.findByPrimaryKey("webcam"), DataSet::NullDataSet);
    EXPECT_EQ(result.findByPrimaryKey("web"), result.get(0));
}

TEST(DataSetQuery, RemoveElemChecksTheParent) {
    DataSet list = valueList({"a", "b", "c"});
    DataSet other = valueList({"x"});
    // The iterator belongs to another list. The parent is checked before anything is deleted.
    try {
        list.removeElem(other.begin());
        FAIL();
    } catch (const DBException& e) {
        EXPECT_STREQ(e.what(), "removeElem: trying to delete a child from the wrong parent");
    }
    DataSet::Iterator it = list.begin();
    ++it;
    // The returned iterator stands on the element after the removed one, so a loop can go on from
    // there.
    DataSet::Iterator next = list.removeElem(it);
    EXPECT_STREQ((*next).value(), "c");
    EXPECT_EQ(texts(list), (std::vector<std::string>{"a", "c"}));
    EXPECT_THROW(list.removeElem(DataSet::Iterator()), NullValueAccessEx);
}

// Counting stops as soon as the answer is known. To see that 10 elements are more than 3 it visits
// 4, and for a negative bound one element is enough. A list shorter than the bound is walked to
// its end.
TEST(DataSetQuery, ListLengthTests) {
    struct Case {
        int size;
        int n;
        bool greater;
        bool equals;
        int traversed;
    } cases[] = {
        {0, 0, false, true, 0},   {0, -1, true, false, 0}, {0, 2, false, false, 0},
        {10, 3, true, false, 4},  {3, 3, false, true, 3},  {3, 0, true, false, 1},
        {3, -5, true, false, 1},  {2, 5, false, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.n));
        DataSet list(DataSet::LIST);
        for (int i = 0; i < c.size; ++i) list.add(DataSet(i));
        EXPECT_EQ(list.listLenGreaterThan(c.n), c.greater);
        EXPECT_EQ(list.listLenEquals(c.n), c.equals);
        EXPECT_EQ(list.traverseListUntil(c.n), c.traversed);
    }
    EXPECT_THROW(DataSet(DataSet::OBJ).listLenEquals(0), TypeMismatchEx);
}

/*
 * Checks that the position returned by add equals the number of elements in front of the new one
 * after inserts, removals, cloning and emptying.
 */
#include "tests/db/DataSetTestUtil.h"

#include <gtest/gtest.h>

#include <string>

using dstest::record;

// Appends answer the new element's position; the count behind it is cached,
// so every kind of edit in between must keep it right.
TEST(DataSetPositionTest, AppendPositionFollowsEveryEdit) {
    DataSet list(DataSet::LIST, "name");
    int expected = 0;
    // Compares before counting up, since positions start at 0. A wrong count would show at the
    // next append.
    auto append = [&](const std::string& name) {
        EXPECT_EQ(expected, list.add(record({{"name", name}}))) << name;
        ++expected;
    };
    for (int i = 0; i < 5; ++i) append("a" + std::to_string(i));

    EXPECT_EQ(2, list.add(record({{"name", "mid"}}), 2));
    ++expected;
    append("after-insert");

    list.remove(0);
    --expected;
    append("after-remove-first");

    list.removeByPrimaryKey("after-remove-first");
    --expected;
    append("after-remove-last");

    // Removal by iterator is a third route to the count, after position and key.
    DataSet::Iterator it = list.begin();
    ++it;
    list.removeElem(it);
    --expected;
    append("after-iterator-remove");

    EXPECT_EQ(expected, static_cast<int>(dstest::texts(list, "name").size()));
}

TEST(DataSetPositionTest, ClonedListCountsItsOwnElements) {
    DataSet list = dstest::namedList({"a", "b", "c"});
    DataSet copy = list.clone();
    // Removed after cloning, so the copy must still count three elements while the list counts
    // two.
    list.remove(0);
    EXPECT_EQ(3, copy.add(record({{"name", "d"}})));
    EXPECT_EQ(2, list.add(record({{"name", "d"}})));
}

TEST(DataSetPositionTest, EmptiedListStartsAgainAtZero) {
    DataSet list = dstest::namedList({"a", "b"});
    list.remove(0);
    list.remove(0);
    EXPECT_EQ(0, list.add(record({{"name", "c"}})));
    EXPECT_EQ(1, list.add(record({{"name", "d"}})));
}

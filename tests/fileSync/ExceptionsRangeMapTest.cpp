/*
 * Checks the mapping between exception type numbers and names, then a map that goes from type to
 * device to a set of version ranges. Tests fill the map with insert or update, change it with
 * erase, and read it back through types(), usually by way of rangesOf. Ranges are inclusive at
 * both ends and merge when they touch, and device names match regardless of letter case. A failed
 * lookup resets the caller's type to Temporary, so the returned flag has to be consulted.
 */
#include "fileSync/ExceptionsRangeMap.h"

#include "tests/support/AAPITestUtil.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using Type = ExceptionsTypes::ExceptionType;

// The ranges of one type and device as (first, last) pairs.
std::vector<std::pair<long long, long long>> rangesOf(const ExceptionsRangeMap& map, Type type,
                                                      const std::string& device) {
    // A missing type, a missing device and a device with an empty set all come back as an empty
    // vector; a test that must tell them apart has to look at types() itself.
    std::vector<std::pair<long long, long long>> out;
    auto t = map.types().find(type);
    if (t == map.types().end()) return out;
    auto d = t->second.find(device);
    if (d == t->second.end()) return out;
    // first and last give the inclusive ends whatever open or closed bounds the interval has, so
    // the expected pairs do not depend on how it is stored.
    for (const auto& range : d->second) out.emplace_back(boost::icl::first(range), boost::icl::last(range));
    return out;
}

using Ranges = std::vector<std::pair<long long, long long>>;

TEST(ExceptionsTypesTest, NamesAndNumbersGoBothWays) {
    const auto& all = ExceptionsTypes::allTypes();
    ASSERT_EQ(16u, all.size());
    for (const auto& entry : all) {
        bool found = false;
        EXPECT_EQ(entry.first, ExceptionsTypes::fromString(entry.second, found));
        EXPECT_TRUE(found);
        EXPECT_EQ(entry.second, ExceptionsTypes::toString(entry.first));
    }
    EXPECT_EQ("FileLocked", ExceptionsTypes::toString(ExceptionsTypes::FileLocked));
    EXPECT_EQ("DownloadQueueException", ExceptionsTypes::toString(15));
}

// Number 16 is just past the highest known one, 15; it yields a placeholder name and a trace line
// instead of an exception.
TEST(ExceptionsTypesTest, UnknownNumberAndNameAreReported) {
    aapitest::TraceCapture trace;
    EXPECT_EQ("UnknownException", ExceptionsTypes::toString(16));
    EXPECT_NE(std::string::npos, trace.captured().find("ExceptionType 16 not found in allTypes map"));
    // Starts as true so that the check below proves the failed lookup wrote false. The flag
    // matters because the returned Temporary is also a real type, and "filelocked" fails only by
    // its letter case.
    bool found = true;
    EXPECT_EQ(ExceptionsTypes::Temporary, ExceptionsTypes::fromString("filelocked", found));
    EXPECT_FALSE(found);
}

// 3..5 and 6..8 share no version but are neighbours, so they join to 3..8. Then 10 stands alone
// under the same device, spelled differently, until 7..9 overlaps the first range and touches 10,
// leaving 3..10.
TEST(ExceptionsRangeMapTest, TouchingAndOverlappingRangesMerge) {
    ExceptionsRangeMap map;
    EXPECT_TRUE(map.insert(ExceptionsTypes::Range, "dev", 3, 5));
    EXPECT_TRUE(map.insert(ExceptionsTypes::Range, "dev", 6, 8));
    EXPECT_EQ((Ranges{{3, 8}}), rangesOf(map, ExceptionsTypes::Range, "dev"));
    map.insert(ExceptionsTypes::Range, "DEV", 10);
    map.insert(ExceptionsTypes::Range, "dev", 7, 9);
    EXPECT_EQ((Ranges{{3, 10}}), rangesOf(map, ExceptionsTypes::Range, "dev"));
}

// Starting from 3..8, erasing 5 splits the range, while 1..4 and 8..20 trim one end and may reach
// past it. Erase takes no type, and a device whose last version goes is dropped.
TEST(ExceptionsRangeMapTest, EraseSplitsOrRemovesTheDevice) {
    struct Case {
        long long from, to;
        Ranges left;
        bool deviceKept;
    } cases[] = {
        {3, 8, {}, false},
        {5, 5, {{3, 4}, {6, 8}}, true},
        {1, 4, {{5, 8}}, true},
        {8, 20, {{3, 7}}, true},
    };
    for (const auto& c : cases) {
        ExceptionsRangeMap map;
        map.insert(ExceptionsTypes::FileLocked, "d", 3, 8);
        map.insert(ExceptionsTypes::Portal, "other", 3, 8);
        map.erase("D", c.from, c.to);
        EXPECT_EQ(c.left, rangesOf(map, ExceptionsTypes::FileLocked, "d")) << c.from << ".." << c.to;
        // The at call throws if the type is gone, so this line also requires that the type
        // outlives its last device.
        const auto& devices = map.types().at(ExceptionsTypes::FileLocked);
        EXPECT_EQ(c.deviceKept, devices.count("d") == 1);
        EXPECT_EQ((Ranges{{3, 8}}), rangesOf(map, ExceptionsTypes::Portal, "other"));
    }
}

// Code that walks types() must therefore accept a type with no devices under it.
TEST(ExceptionsRangeMapTest, ErasingTheLastDeviceKeepsTheType) {
    ExceptionsRangeMap map;
    map.insert(ExceptionsTypes::Range, "d", 1);
    map.erase("d", 1);
    ASSERT_EQ(1u, map.types().size());
    EXPECT_TRUE(map.types().at(ExceptionsTypes::Range).empty());
}

// Version 4 lies in both types, and FileLocked is inserted first, so the answer Range comes from
// the order of the types and not from the order of insertion.
TEST(ExceptionsRangeMapTest, IsExistsAnswersTheLowestType) {
    ExceptionsRangeMap map;
    map.insert(ExceptionsTypes::FileLocked, "d", 4);
    map.insert(ExceptionsTypes::Range, "d", 1, 5);
    Type type = ExceptionsTypes::Portal;
    EXPECT_TRUE(map.isExists("D", 4, type));
    EXPECT_EQ(ExceptionsTypes::Range, type);
    // The earlier answer Range must not survive a miss; type is overwritten with Temporary.
    EXPECT_FALSE(map.isExists("d", 6, type));
    EXPECT_EQ(ExceptionsTypes::Temporary, type);
    EXPECT_FALSE(map.isExists("e", 4));
}

// Inserting a whole device map does not merge. Range already exists because of "b", so "a" is
// ignored there, while Portal is new and takes the map.
TEST(ExceptionsRangeMapTest, WholeDeviceMapOnlyForANewType) {
    ExceptionsRangeMap::DeviceMap devices;
    devices["a"].add(ExceptionsRangeMap::VersionRange(1, 2));
    ExceptionsRangeMap map;
    map.insert(ExceptionsTypes::Range, "b", 9);
    map.insert(ExceptionsTypes::Range, devices);
    map.insert(ExceptionsTypes::Portal, devices);
    EXPECT_TRUE(rangesOf(map, ExceptionsTypes::Range, "a").empty());
    EXPECT_EQ((Ranges{{1, 2}}), rangesOf(map, ExceptionsTypes::Portal, "a"));
}

TEST(ExceptionsRangeMapTest, InsertingAnotherMapAddsEveryRange) {
    ExceptionsRangeMap a, b;
    a.insert(ExceptionsTypes::Range, "d", 1, 2);
    b.insert(ExceptionsTypes::Range, "D", 3, 4);
    b.insert(ExceptionsTypes::Portal, "e", 7);
    a.insert(&b);
    EXPECT_EQ((Ranges{{1, 4}}), rangesOf(a, ExceptionsTypes::Range, "d"));
    EXPECT_EQ((Ranges{{7, 7}}), rangesOf(a, ExceptionsTypes::Portal, "e"));
}

// The old 1..9 must vanish; if update added to the set, two ranges would remain.
TEST(ExceptionsRangeMapTest, UpdateReplacesTheSet) {
    ExceptionsRangeMap map;
    map.insert(ExceptionsTypes::Range, "d", 1, 9);
    ExceptionsRangeMap::VersionSet set;
    set.add(ExceptionsRangeMap::VersionRange(20, 21));
    map.update(ExceptionsTypes::Range, "d", set);
    EXPECT_EQ((Ranges{{20, 21}}), rangesOf(map, ExceptionsTypes::Range, "d"));
    map.clear();
    EXPECT_TRUE(map.empty());
}

// A reversed range and the two extreme long long values are turned down, and the refusals leave no
// empty type or device behind, as empty() shows. MIN_VERSION and MAX_VERSION are the widest ends
// accepted.
TEST(ExceptionsRangeMapTest, RangesThatCannotBeHeldAreRefused) {
    ExceptionsRangeMap map;
    EXPECT_FALSE(map.insert(ExceptionsTypes::Range, "d", 5, 4));
    EXPECT_FALSE(map.insert(ExceptionsTypes::Range, "d", 1, LLONG_MAX));
    EXPECT_FALSE(map.insert(ExceptionsTypes::Range, "d", LLONG_MIN, 1));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(map.insert(ExceptionsTypes::Range, "d", ExceptionsRangeMap::MIN_VERSION,
                           ExceptionsRangeMap::MAX_VERSION));
    // Cutting 0 out of the widest range tests a split with negative versions on one side: it ends
    // at -1 and resumes at 1.
    map.erase("d", 0);
    EXPECT_EQ((Ranges{{ExceptionsRangeMap::MIN_VERSION, -1}, {1, ExceptionsRangeMap::MAX_VERSION}}),
              rangesOf(map, ExceptionsTypes::Range, "d"));
}

}  // namespace

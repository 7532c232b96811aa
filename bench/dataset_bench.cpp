// Building, copying, querying and comparing a keyed list of 10,000 records,
// so that changes to the data-set core can be compared run against run.
#include "db/DataSet.h"
#include "db/DataSetCompare.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Also the range that fixed values below depend on: share5000 and share9999 are found only while
// the list has at least 10,000 records.
const int kElements = 10000;

DataSet makeRecord(int i, const char* state) {
    DataSet obj(DataSet::OBJ, "Share");
    obj.setAttribute("name", DataSet(("share" + std::to_string(i)).c_str()));
    obj.setAttribute("path", DataSet(("/volumes/data/share" + std::to_string(i)).c_str()));
    obj.setAttribute("state", DataSet(state));
    obj.setAttribute("quota", DataSet(i));
    return obj;
}

DataSet makeList(const char* state) {
    DataSet list(DataSet::LIST, "name");
    for (int i = 0; i < kElements; ++i) list.add(makeRecord(i, state));
    return list;
}

// Built on the first call and then shared. Callers fetch it before their timed loop, so the build
// isn't measured there, and they must not change it.
const DataSet& fixture() {
    static const DataSet list = makeList("online");
    return list;
}

void BM_Build(benchmark::State& state) {
    // Each pass times formatting the strings, building the records and destroying the finished
    // list.
    for (auto _ : state) benchmark::DoNotOptimize(makeList("online"));
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_Clone(benchmark::State& state) {
    const DataSet& list = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(list.clone());
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_Clone)->Unit(benchmark::kMillisecond);

void BM_LookUpByKey(benchmark::State& state) {
    DataSet list = fixture();
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.get("share" + std::to_string(i)));
        // 7919 shares no factor with 10,000, so the index runs 0, 7919, 5838, 3757 and so on,
        // reaching every record once before it repeats.
        i = (i + 7919) % kElements;
    }
}
BENCHMARK(BM_LookUpByKey);

void BM_QueryByKey(benchmark::State& state) {
    DataSet list = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(list.query("share5000"));
}
BENCHMARK(BM_QueryByKey);

void BM_QueryScan(benchmark::State& state) {
    DataSet list = fixture();
    // This path belongs to the last record added, so a search from the front has to pass all the
    // others.
    for (auto _ : state) benchmark::DoNotOptimize(list.query("path=/volumes/data/share9999"));
}
BENCHMARK(BM_QueryScan)->Unit(benchmark::kMillisecond);

void BM_CompareLists(benchmark::State& state) {
    DataSet before = fixture().clone();
    // A second clone, so that the edits below stay out of both before and the shared fixture.
    DataSet after = before.clone();
    // Changes records 0, 100, up to 9900: 100 differ in state, none is added or removed.
    for (int i = 0; i < kElements; i += 100) after.get(i).get("state").setValue("offline");
    for (auto _ : state) {
        // New result lists for each pass, so no pass starts with the results of the last.
        DataSet added(DataSet::LIST), removed(DataSet::LIST), oldV(DataSet::LIST),
            newV(DataSet::LIST);
        compareLists(before, after, added, removed, oldV, newV, false, true);
        benchmark::DoNotOptimize(newV);
    }
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_CompareLists)->Unit(benchmark::kMillisecond);

void BM_Equal(benchmark::State& state) {
    DataSet a = fixture().clone();
    DataSet b = a.clone();
    // Both lists have the same content, so no difference can end the comparison early.
    for (auto _ : state) benchmark::DoNotOptimize(equal(a, b, true, true));
    state.SetItemsProcessed(state.iterations() * kElements);
}
BENCHMARK(BM_Equal)->Unit(benchmark::kMillisecond);

}  // namespace

// Seeded random work on both devices at once (creating, writing, renaming,
// moving and deleting files in nested folders), with one restart and one
// kill -9 of each agent along the way: in the end both trees are equal, no
// temporary download is left, and every deletion the portal accepted is of
// a path the script deleted or renamed away.
#include "tests/reliability/TwoDevices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>

namespace {

namespace fs = std::filesystem;
using reliability::treeOf;
using reliability::Device;
using reliability::TwoDevicesTest;

// The whole suite runs 500 operations; CI's subset fewer.
int operationCount() { return reliability::fullSuite() ? 500 : 80; }

unsigned seed() {
    const char* given = std::getenv("ZOVRA_RELIABILITY_SEED");
    return given ? unsigned(std::strtoul(given, nullptr, 10)) : 20261215u;
}

std::string joined(const std::string& path, const std::string& name) {
    std::string dir = path;
    while (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir.empty() ? name : dir + "/" + name;
}

class Churn : public TwoDevicesTest {
protected:
    // One random operation at device; what it removes goes to removed.
    void operate(Device& device, int step) {
        std::vector<std::string> files, dirs{""};
        for (const auto& entry : treeOf(device.folder)) {
            if (entry.first.find(" Conflict On ") != std::string::npos) continue;
            (entry.second == "dir" ? dirs : files).push_back(entry.first);
        }
        auto pick = [&](const std::vector<std::string>& from) { return from[mRandom() % from.size()]; };
        auto in = [](const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; };
        const std::string tag = device.name + "-" + std::to_string(step);
        const int kind = files.empty() ? 0 : int(mRandom() % 6);
        std::error_code ec;
        switch (kind) {
        case 0:  // create
            device.write(in(pick(dirs), "f-" + tag + ".txt"), "made by " + tag);
            break;
        case 1:  // write
            device.write(pick(files), "written by " + tag + std::string(mRandom() % 3000, 'x'));
            break;
        case 2: {  // rename in place
            const std::string from = pick(files);
            const std::string to = in(fs::path(from).parent_path().string(), "r-" + tag + ".txt");
            fs::rename(device.path(from), device.path(to), ec);
            if (!ec) removed.insert(from);
            break;
        }
        case 3: {  // move to another folder
            const std::string from = pick(files);
            const std::string to = in(pick(dirs), fs::path(from).filename().string());
            if (device.exists(to)) break;
            fs::rename(device.path(from), device.path(to), ec);
            if (!ec) removed.insert(from);
            break;
        }
        case 4: {  // delete
            const std::string gone = pick(files);
            device.remove(gone);
            removed.insert(gone);
            break;
        }
        default:  // nested folder with a file
            device.write(in(in(pick(dirs), "d-" + tag), "first.txt"), "nested by " + tag);
            break;
        }
    }

    std::mt19937 mRandom{seed()};
    std::set<std::string> removed;
};

TEST_F(Churn, RandomWorkOnBothDevicesEndsInEqualTrees) {
    std::cout << "seed " << seed() << ", " << operationCount() << " operations\n";
    const int count = operationCount();
    for (int step = 0; step < count; ++step) {
        operate(mRandom() % 2 ? a : b, step);
        if (step == count / 5) {
            stop(a);
            ASSERT_NO_FATAL_FAILURE(start(a));
        } else if (step == 2 * count / 5) {
            kill(b);
            ASSERT_NO_FATAL_FAILURE(start(b));
        } else if (step == 3 * count / 5) {
            kill(a);
            ASSERT_NO_FATAL_FAILURE(start(a));
        } else if (step == 4 * count / 5) {
            stop(b);
            ASSERT_NO_FATAL_FAILURE(start(b));
        }
    }
    ASSERT_TRUE(converged()) << diagnostics();
    for (const JsonValue& record : deletionRecords()) {
        const std::string path = joined(record.get("path", ""), record.get("name", ""));
        EXPECT_TRUE(removed.count(path)) << "deleted at the portal but not by the script: " << path;
    }
    for (const Device* device : {&a, &b})
        for (auto it = fs::recursive_directory_iterator(device->folder); it != fs::recursive_directory_iterator(); ++it)
            EXPECT_EQ(it->path().string().find(".zovra.tmp"), std::string::npos) << it->path();
    for (const auto& entry : treeOf(a.folder))
        if (entry.first.find(" Conflict On ") != std::string::npos) std::cout << "conflict copy: " << entry.first << "\n";
}

}  // namespace

#pragma once
// The suite's table: one line per case (deletions at the portal, files
// lost, conflict copies, seconds), printed when the test program ends and
// appended to reliability-table.txt among the build's test artefacts, where
// the cases of a run, each in a process of its own under CTest, meet.
#include "tests/reliability/TwoDevices.h"

#include <mutex>
#include <vector>

namespace reliability {

class Table {
public:
    static Table& instance();
    void add(const Row& row);
    // The lines so far, with a heading.
    std::string text() const;
    // Prints the lines and appends them to the artefact file.
    void flush();

private:
    mutable std::mutex mLock;
    std::vector<Row> mRows;
};

}  // namespace reliability

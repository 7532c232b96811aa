/*
 * Collects one row per finished case in a single mutex-guarded table and writes them out together
 * at the end of the program. Rows enter through add, text renders them under a heading through the
 * same formatter, and a global test environment calls flush, which prints the result before
 * appending it to the shared file.
 */
#include "tests/reliability/ReliabilityTable.h"
#include "tests/support/SourceTree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

namespace reliability {

namespace {

// Widths are minimums: a short row takes 119 bytes with its newline, and a name over 72 bytes
// pushes its other columns right.
std::string line(const std::string& name, const std::string& deletions, const std::string& lost,
                 const std::string& copies, const std::string& seconds) {
    char text[512];
    std::snprintf(text, sizeof text, "%-72s %9s %10s %15s %8s\n", name.c_str(), deletions.c_str(), lost.c_str(),
                  copies.c_str(), seconds.c_str());
    return text;
}

std::string heading() { return line("case", "deletions", "files lost", "conflict copies", "seconds"); }

// Prints and keeps the table when the test program ends.
class Flusher : public ::testing::Environment {
public:
    void TearDown() override { Table::instance().flush(); }
};

// Registered during static initialisation, before the tests run; GoogleTest owns and deletes the
// environment.
const auto* const kFlusher = ::testing::AddGlobalTestEnvironment(new Flusher);

}  // namespace

Table& Table::instance() {
    static Table table;
    return table;
}

void Table::add(const Row& row) {
    std::lock_guard<std::mutex> hold(mLock);
    mRows.push_back(row);
}

std::string Table::text() const {
    std::lock_guard<std::mutex> hold(mLock);
    std::string out = heading();
    for (const Row& row : mRows) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", row.seconds);
        out += line(row.name, std::to_string(row.deletions), std::to_string(row.filesLost),
                    std::to_string(row.conflictCopies), seconds);
    }
    return out;
}

// The lock is released before text(), which takes the same non-recursive mutex and would otherwise
// deadlock.
void Table::flush() {
    {
        std::lock_guard<std::mutex> hold(mLock);
        if (mRows.empty()) return;
    }
    const std::string table = text();
    std::cout << "\n" << table << std::flush;
    std::filesystem::create_directories(builtPath(ZOVRA_ARTEFACTS_DIR));
    const std::string file = builtPath(ZOVRA_ARTEFACTS_DIR) + "/reliability-table.txt";
    // Cases run in parallel processes: one writer at a time, the heading once.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::flock(fd, LOCK_EX);
    struct stat st;
    // Checked under the file lock, so a second process sees the first one's rows and drops its own
    // heading.
    const bool fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
    const std::string rows = fresh ? table : table.substr(table.find('\n') + 1);
    if (::write(fd, rows.data(), rows.size()) < 0) std::perror("reliability table");
    ::flock(fd, LOCK_UN);
    ::close(fd);
    std::lock_guard<std::mutex> hold(mLock);
    mRows.clear();
}

}  // namespace reliability

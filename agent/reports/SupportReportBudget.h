#pragma once
// How much one support report may read: each file up to kMaxFileBytes and
// all files together up to kMaxTotalBytes, so that a huge or sparse file in
// a user's folder cannot hold the report (and the 120-second request) for
// long. It keeps the files left out for the note the archive carries.
// Report thread only; one per report.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class SupportReportBudget {
public:
    static constexpr uint64_t kMaxFileBytes = 64ull << 20;
    static constexpr uint64_t kMaxTotalBytes = 256ull << 20;
    // The archive entry of the note.
    static constexpr const char* kNoteName = "left-out.txt";

    // The most the next file may hold.
    uint64_t room() const;
    void spend(uint64_t bytes);
    void leaveOut(const std::string& name, uint64_t size);
    // The note: one line per file left out with its size and why; empty
    // when nothing was.
    std::string note() const;

private:
    uint64_t mSpent = 0;
    std::vector<std::pair<std::string, uint64_t>> mLeftOut;
};

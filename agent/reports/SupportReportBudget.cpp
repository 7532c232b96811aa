/*
 * Turns the bytes already read into a limit for the next file, and the files refused into a text
 * note.
 */
#include "agent/reports/SupportReportBudget.h"

#include <algorithm>

uint64_t SupportReportBudget::room() const {
    // The inner min keeps the unsigned subtraction from wrapping once the total is overspent; with
    // 230 MB spent, 26 MB remain.
    return std::min(kMaxFileBytes, kMaxTotalBytes - std::min(mSpent, kMaxTotalBytes));
}

void SupportReportBudget::spend(uint64_t bytes) { mSpent += bytes; }

void SupportReportBudget::leaveOut(const std::string& name, uint64_t size) { mLeftOut.emplace_back(name, size); }

std::string SupportReportBudget::note() const {
    if (mLeftOut.empty()) return std::string();
    std::string text = "Files left out of this report (a file may add up to " +
                       std::to_string(kMaxFileBytes >> 20) + " MB, the whole report up to " +
                       std::to_string(kMaxTotalBytes >> 20) + " MB):\n";
    for (const auto& [name, size] : mLeftOut)
        text += name + ": " + std::to_string(size) + " bytes, " +
                (size > kMaxFileBytes ? "larger than a file may be" : "more than the report had left") + "\n";
    return text;
}

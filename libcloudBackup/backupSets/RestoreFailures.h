#pragma once
// The entries a restore did not put in place, counted by the reason the
// failure carried: the system's text for the errno a file-system call gave
// (a full disk among them). The result a user reads names each reason with
// its count. Restore thread only.
#include <map>
#include <string>

class Exception;

class RestoreFailures {
public:
    // Counts one entry under the failure's reason; one without a known
    // reason is left to the caller's total.
    void count(const Exception& failure);
    // The end text of a restore that left notRestored entries out: each
    // reason with its count, most first, then the entries without one.
    std::string text(int notRestored) const;

    // "1 file", "2 files".
    static std::string filesText(int count);
    // The reason a failure carries, or "" when it carries none.
    static std::string reasonOf(const Exception& failure);

private:
    std::map<std::string, int> mCounts;
};

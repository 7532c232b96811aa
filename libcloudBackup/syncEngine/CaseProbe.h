#pragma once
// Tells whether a folder's file system tells names apart by letter case,
// by creating an item of its own in the folder. Injectable, so that tests
// can answer for a file system the machine does not have. Any thread.
#include <memory>
#include <string>

class CaseProbe {
public:
    enum Answer { CASE_SENSITIVE, CASE_INSENSITIVE, PROBE_FAILED };

    virtual ~CaseProbe() = default;
    // PROBE_FAILED when the probe item could not be made in folder.
    virtual Answer probe(const std::string& folder) = 0;

    // The probe of this platform.
    static std::unique_ptr<CaseProbe> create();
};

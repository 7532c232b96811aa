#pragma once
// How conflict copies are named: "<base> Conflict On <yyyy_mm_dd hh_mm_ss>",
// an optional "-<n>" and the extension. The one place that knows the
// pattern; stateless, any thread.
#include <string>

class CloudSyncConflictHandler {
public:
    static constexpr const char* CONFLICT_COPY_PATTERN =
        R"((.+)( Conflict On )(\d\d\d\d_\d\d_\d\d \d\d_\d\d_\d\d)(-(\d+))?(\..+)?)";

    // The whole name (one component) is a conflict copy's.
    static bool isConflictCopyName(const std::string& name);
};

#pragma once
// The parameters of one event-log query, filled on the main thread and read
// on the read connection's worker; a plain value.
#include <string>
#include <utility>
#include <vector>

struct LogQueryParams {
    struct SortKey {
        std::string column;
        bool ascending;
    };

    unsigned topic = 0;        // 0: every topic
    unsigned minSeverity = 7;  // entries of this severity ordinal or lower
    int minID = 0;
    int countLimit = -1;  // -1: no limit
    int maxAgeInDays = 0;
    bool descOrder = true;
    std::string detailsField;
    std::string detailsVal;
    int startFrom = 0;
    std::vector<SortKey> sortBy;
    unsigned sourceType = 0;  // 0: every source type
    std::vector<std::string> sources;
};

#pragma once
// The two texts in which the sync cache stores a folder's knowledge: the
// version vector ("dev:12,other:7") and the exception ranges
// ("Range.dev:1-3;5-5,other:7-9#FileLocked.dev:4-4"). Building and parsing
// work on the caller's objects; the only shared read is the cache's closing
// flag, checked at every entry so that a closing engine is not held up by a
// large text. Pieces the builder never writes are skipped when parsed.
#include "common/StringUtils.h"
#include "fileSync/ExceptionsRangeMap.h"

#include <map>
#include <string>

class SyncCacheInfo;

// Per device the highest version known; devices compare without case.
using VersionsVector = std::map<std::string, long long, case_insensitive_less>;

class KnowledgeText {
public:
    static void createVersionsBlob(const VersionsVector& versions, std::string& text);
    // TermSyncEx when the cache starts closing; text is then incomplete.
    static void createExceptionsBlob(const SyncCacheInfo& info, const ExceptionsRangeMap* exceptions,
                                     std::string& text);
    // Adds to the map; a device already there keeps its earlier version.
    // Exception "Stopped while ..." when the cache starts closing.
    static void parseVersionsBlob(const SyncCacheInfo& info, const std::string& text, VersionsVector* versions);
    static void parseExceptionsBlob(const SyncCacheInfo& info, const std::string& text,
                                    ExceptionsRangeMap* exceptions);
};

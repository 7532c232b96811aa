#pragma once
// The folders a configuration database needs in a test's TempDir, and the
// shared pieces of the small schemas tests write there. makeDBFolders
// points the paths table at the folders; the caller clears the overrides
// (Paths::clearOverrides) when it is done.
#include "tests/support/TempDir.h"

#include <string>

namespace testdb {

// SessionSource options: "local" alone, or all sixteen sources.
extern const char* const kLocalSessionSource;
extern const char* const kAllSessionSources;

// A schema whose SessionSource enum holds sessionSources, then classes
// (which define at least Config and DeviceStatus), under a Device root with
// config, status, defaults, proc and logs.
std::string deviceSchema(const std::string& sessionSources, const std::string& classes);

// Makes etc/ holding schema.xml and db/ under temp, and points EtcDir and
// DbDir at them. Throws std::runtime_error when a folder cannot be made.
void makeDBFolders(const TempDir& temp, const std::string& schema);

}  // namespace testdb

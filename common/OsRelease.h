#pragma once
// The operating system's name as the agent reports it and the tray shows
// it: "NAME VERSION_ID 64 bit" from an os-release file, "Linux" when the
// file or its NAME is missing. Platform part.
#include <string>

namespace OsRelease {

std::string osName(const std::string& osReleasePath);

}  // namespace OsRelease

#pragma once
// Unpacks a zip archive into the current working directory. Entries are
// written under the working directory only: an entry whose path holds "..",
// is absolute or leads through a symbolic link is refused, which ends the
// unpacking. Owners are not restored. Any failure throws an Exception whose
// message is description and whose detail adds the archive library's text;
// entries written before it stay. Main thread (it relies on the working
// directory).
#include <string>

void unzipFile(const std::string& zipPath, const std::string& description);

#pragma once
// Files only the agent's user may read, from their creation on. Any thread.
#include <string>

// Creates path owner-only (0600) or makes an existing regular file so; never
// follows a final link. SQLite gives a database's -wal, -shm and journal
// files the mode of the database file, so calling this before opening one
// keeps all of them private. False when the file could not be opened or its
// mode set.
bool makePrivateFile(const std::string& path);

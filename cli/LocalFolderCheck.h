#pragma once
// The check of a folder given on the command line before anything is sent:
// it must exist and be a folder once links are resolved.
#include <QString>

class LocalFolderCheck {
public:
    // The folder's canonical path; empty after telling on standard error
    // why not: wrongPath when nothing is there, "<typed> is not a
    // directory" (with the canonical path when it reads otherwise) for a
    // file.
    static QString canonicalFolder(const char* typed, const char* wrongPath);
};

/*
 * Resolves a typed folder to its canonical path and refuses, with a message, what is missing or
 * not a directory, so callers need only test for an empty result.
 */
#include "cli/LocalFolderCheck.h"

#include "cli/Utilities.h"

QString LocalFolderCheck::canonicalFolder(const char* typed, const char* wrongPath) {
    const QString given = Utilities::findUnicode(typed);
    const QString canonical = Utilities::pathToCanonical(given);
    if (canonical.isEmpty()) {
        fputs(wrongPath, stderr);
        return QString();
    }
    if (Utilities::isPathToDir(canonical)) return canonical;
    QString message = given + " is not a directory";
    if (canonical.size() != given.size()) message += " (" + canonical + ")";
    Utilities::printAsUTF8(message + "\n", stderr);
    return QString();
}

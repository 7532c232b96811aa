#pragma once
// Static helpers of zovractl's commands: the user-facing text of the return
// codes that the agent's tasks report, four forms of a local path given on
// the command line, the Unicode form of a command-line argument, and UTF-8
// output. Single-threaded: the dictionary and the argument register are
// filled once per process.
#include <QString>
#include <QStringList>

#include <cstdio>

#include <string>

class Utilities {
public:
    // The code's text, UTF-8; the code unchanged when the dictionary has no
    // text for it (keys compare exactly, letter case included).
    static std::string translateRC(const std::string& rc);
    // True when the path exists and is a folder; links are followed.
    static bool isPathToDir(const QString& path);
    // Absolute, with links, "." and ".." resolved; empty when missing.
    static QString pathToCanonical(const QString& path);
    // Absolute from the current folder, "." and ".." folded; links are
    // not resolved.
    static QString pathToAbsolute(const QString& path);
    // Without colons, with a leading slash and doubled slashes reduced in
    // one pass ("C:/Users" gives "/C/Users"); empty stays empty.
    static QString pathToCleanForm(const QString& path);
    // The text's UTF-8 bytes on out, no line end added.
    static void printAsUTF8(const QString& text, FILE* out = stdout);
    // With decoded: records the program's arguments as Qt decoded them and
    // returns an empty text. Without: the decoded form of the argument whose
    // raw bytes equal raw, else raw decoded by the local encoding.
    static QString findUnicode(const char* raw, int argc = 0, char** argv = nullptr,
                               QStringList* decoded = nullptr);
};

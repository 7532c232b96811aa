#pragma once
// Pieces of a slash-separated path: its folder, its last element and that
// element's extension. Pure text functions, callable from any thread.
#include <string>

class PathStringUtils {
public:
    // The text before the last "/"; empty when there is none or it is the first character.
    static std::string trimLastDir(const std::string& path);
    // The text after the last "/"; empty when the path holds no "/".
    static std::string getFileNameFromPath(const std::string& path);
    // The text after the last "." of the last element; empty when it has none.
    static std::string getFileExtension(const std::string& path);
};

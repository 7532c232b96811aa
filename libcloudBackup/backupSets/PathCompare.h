#pragma once
// The tree order of folder paths shared by the cloud cache and the file-system
// walk: paths compare component by component, so "/" sorts below every other
// byte and a folder is followed by everything below it before any sibling
// whose name merely starts with the same bytes ("a", "a/x", "a-b", "a.b").
// Stateless; any thread.
#include <string>

// <0, 0 or >0, like memcmp; bytes are unsigned.
int pathCompare(const void* left, int leftLength, const void* right, int rightLength);

struct PathLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return pathCompare(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size())) < 0;
    }
};

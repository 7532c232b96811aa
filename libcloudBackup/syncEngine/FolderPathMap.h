#pragma once
// The engine's map from a synced folder's path to its folder id. A path
// inside a folder finds that folder: the longest key that is the path or
// one of its parents wins, so a folder synced inside another one is found
// for its own paths. Keys fold letter case only for folders on a file
// system that does not tell case apart. Not thread-safe: the engine guards
// it with its folder lock.
#include <map>
#include <string>

class FolderPathMap {
public:
    // False (the map unchanged) when the same key is already there.
    bool insert(const std::string& path, bool caseInsensitive, long long folderId);
    void erase(const std::string& path);
    // The folder holding path, else (found with inside true) one lying
    // inside path; false when neither exists.
    bool find(const std::string& path, long long& folderId, bool* inside = nullptr) const;
    void clear() { entries.clear(); }
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

    // The path in the map's form: ending with "/", lower-cased when asked.
    static std::string key(const std::string& path, bool caseInsensitive);

private:
    struct Entry {
        bool caseInsensitive;
        long long folderId;
    };
    std::map<std::string, Entry> entries;
};

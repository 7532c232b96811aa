#pragma once
// The caching module's plug-in point: whether a folder-relative path of a
// synced folder is pinned (kept fully local). No module of this system
// fills it; the engine borrows one that is set and answers false without.
// Called from the engine's and the folders' threads.
#include <string>

class ICachingModule {
public:
    virtual ~ICachingModule() = default;
    virtual bool isPinned(long long folderId, const std::string& path) = 0;
};

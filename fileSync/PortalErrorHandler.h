#pragma once
// The sync engine's reaction to a portal error that failed one file of a
// sync folder. Called from the upload threads.
#include <string>

class PortalErrorHandler {
public:
    virtual ~PortalErrorHandler() = default;
    virtual void updateFolderStatusAfterPortalError(long long folderId, const std::string& path,
                                                    const std::string& name, int code) = 0;
};

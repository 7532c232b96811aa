#pragma once
// The local path a template path stands for: a leading "$NAME" part is
// resolved by the logical file system for the signed-in user (the first
// candidate naming that user wins), any other path is the share's full
// path. Empty when it does not resolve. Any thread; the collaborators are
// borrowed.
#include <string>

class BackupFSHelper;
class SyncModuleServices;

class TemplatePathResolver {
public:
    static std::string resolve(const std::string& path, BackupFSHelper* fsHelper, SyncModuleServices* module,
                               const std::string& userName);
};

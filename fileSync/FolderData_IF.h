#pragma once
// A synced folder as the sync engine keeps it. Downloads only hand it on to
// the conflict handler; a restore has none.
class FolderData_IF {
public:
    virtual ~FolderData_IF() = default;
};

#pragma once
// A LocalFS for one selected item given by its full path: the root is the
// item's folder (absolute when the path is) and its listing yields exactly
// that item.
#include "common/LocalFS.h"

class SystemLocalFS : public LocalFS {
public:
    explicit SystemLocalFS(const std::string& path);

    LocalFilesIterator* list(NetworkSharesHandler* handler, bool flag) override;
    std::string getSystemName() override;

    class SystemFilesIterator : public LocalFilesIterator {
    public:
        SystemFilesIterator(const std::string& name, LocalFS* fs);
        bool nextImpl() override;

    private:
        std::string mName;
        bool mPending;
        LocalFS* mFs;
    };

private:
    std::string mName;
};

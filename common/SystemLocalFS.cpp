#include "common/SystemLocalFS.h"

#include <vector>

#include "common/StringUtils.h"

namespace {

// An absolute path keeps its root absolute, so the item is found whatever
// the working directory is (the daemon runs in "/", a foreground agent and
// the tests do not).
std::string rootOf(const std::string& path) {
    std::vector<std::string> parts;
    StringUtils::tokenize(path, parts, "/");
    const std::string lead = !path.empty() && path[0] == '/' ? "/" : "";
    if (parts.size() < 2) return lead;
    return lead + StringUtils::untokenize(parts.begin(), parts.end() - 1, "/");
}

std::string nameOf(const std::string& path) {
    std::vector<std::string> parts;
    StringUtils::tokenize(path, parts, "/");
    return parts.empty() ? std::string() : parts.back();
}

}  // namespace

SystemLocalFS::SystemLocalFS(const std::string& path)
    : LocalFS(rootOf(path), true), mName(nameOf(path)) {}

LocalFilesIterator* SystemLocalFS::list(NetworkSharesHandler*, bool) {
    return new SystemFilesIterator(mName, this);
}

std::string SystemLocalFS::getSystemName() { return mName; }

SystemLocalFS::SystemFilesIterator::SystemFilesIterator(const std::string& name, LocalFS* fs)
    : mName(name), mPending(true), mFs(fs) {}

bool SystemLocalFS::SystemFilesIterator::nextImpl() {
    // A path without any component ("/") selects nothing.
    if (!mPending || mName.empty()) return false;
    mPending = false;
    mFile.setFile("", mName, mFs);
    return true;
}

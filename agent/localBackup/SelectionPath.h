#pragma once
// A path of the "add" and "exclude" selection commands, as the clients send
// it ("root\home\ann\Documents": the share of absolute paths, then the names
// of the absolute path), checked before it becomes a rule. On the portal the
// share "root" is the storage folder (the one folder whose files may be
// backed up), so the rule is written relative to it; towards a NAS the rule
// names the absolute path as given. Stateless; any thread.
#include <string>

class SelectionPath {
public:
    // The rule path to store for rulePath. Throws Exception naming the path
    // when it climbs with "..", lies outside storageDir (portal only) or,
    // with mustExist, is not on the disk.
    static std::string toRule(const std::string& rulePath, const std::string& storageDir, bool portal,
                              bool mustExist);
};

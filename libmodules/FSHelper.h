#pragma once
// What the event log asks of the agent's storage: where a named volume
// lives, which volume to use for "Automatic", whether storage is up and
// whether the log must always be persistent. The agent core supplies the
// implementation and hands it to Logger::SetFSHelper, which owns it.
//
// Threads: getVolumePath, getReadyVolume and registerListener on the main
// thread; the logger may also ask isStorageInitialized and
// forcePersistentStorage from the read connection's worker during a switch.
#include <string>

class DBListener;
class DBTransaction;

class FSHelper {
public:
    virtual ~FSHelper() = default;
    // The folder of the named volume in path; false when not found. The
    // name may be empty.
    virtual bool getVolumePath(const std::string& name, std::string& path,
                               DBTransaction* transaction) = 0;
    // A ready volume for "Automatic"; empty when none.
    virtual std::string getReadyVolume(DBTransaction* transaction) = 0;
    virtual bool isStorageInitialized() = 0;
    // A helper with volumes registers the settings for its volume paths.
    virtual void registerListener(DBListener*) {}
    // True: every switch targets the persistent storage.
    virtual bool forcePersistentStorage() = 0;
};

#pragma once
// A storage helper over test folders: named volumes mapped to folders,
// storage initialised or not, persistent storage forced or not, and a
// ready volume for "Automatic". Reads its settings on any thread (the
// switch asks from the read connection's worker), so they are guarded.
#include "libmodules/FSHelper.h"

#include <map>
#include <mutex>
#include <string>

namespace logtest {

class TestFSHelper : public FSHelper {
public:
    struct State {
        std::map<std::string, std::string> volumes;  // name -> folder
        std::string persistentFolder;                // answered to every name when forced
        std::string readyVolume;
        bool initialized = true;
        bool forced = false;
    };

    explicit TestFSHelper(State* state) : mState(state) {}

    bool getVolumePath(const std::string& name, std::string& path, DBTransaction*) override {
        std::lock_guard<std::mutex> guard(mutex());
        if (mState->forced) {
            path = mState->persistentFolder;
            return true;
        }
        auto found = mState->volumes.find(name);
        if (found == mState->volumes.end()) return false;
        path = found->second;
        return true;
    }
    std::string getReadyVolume(DBTransaction*) override {
        std::lock_guard<std::mutex> guard(mutex());
        return mState->readyVolume;
    }
    bool isStorageInitialized() override {
        std::lock_guard<std::mutex> guard(mutex());
        return mState->initialized;
    }
    bool forcePersistentStorage() override {
        std::lock_guard<std::mutex> guard(mutex());
        return mState->forced;
    }

    // Guards every State the tests hand out.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }

private:
    State* mState;  // owned by the test, outlives the helper
};

}  // namespace logtest

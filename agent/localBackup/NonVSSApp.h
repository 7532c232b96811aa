#pragma once
// An application that prepares itself before a backup reads its data and
// resumes afterwards (on this platform only the user's backup scripts). Its
// runs (NonVssAppInstance) are stepped and polled by NonVSSAppController on
// the main loop; whoever starts a run owns it.
#include "db/DataSet.h"
#include "libcloudBackup/logicalFS/BackupStorageIface.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class NonVSSApp {
public:
    class NonVssAppInstance {
    public:
        virtual ~NonVssAppInstance() = default;
        virtual void preOp() = 0;
        // status: a TaskRunningStatus ordinal (1 running, 5 completed, 6
        // failed, 7 stopping, 8 stopped by the user).
        virtual void queryStatus(int& status, std::string& text, int& percent) = 0;
        virtual void abort() = 0;
        virtual DataSet getFiles() = 0;
        virtual void getAdditionalMountPoints(std::vector<BackupStorageIface::Volume>& volumes) = 0;
        virtual void postOp() = 0;

        // changed runs on the main loop when a step ends between polls, so
        // that the caller need not wait for its next poll to see it.
        void onChange(std::function<void()> changed) { mChanged = std::move(changed); }

    protected:
        void changed() {
            if (mChanged) mChanged();
        }

    private:
        std::function<void()> mChanged;
    };

    virtual ~NonVSSApp() = default;
    virtual DataSet getDescription() = 0;
    virtual std::string getName() = 0;
    virtual std::string getDisplayName() = 0;
    virtual bool isSelectable() = 0;
    virtual bool useErrorMessages() = 0;
    virtual int isStandaloneBackupApp() = 0;
    virtual bool isStandaloneRestoreApp() { return false; }
    virtual bool isRebootRequired() { return false; }
    virtual std::unique_ptr<NonVssAppInstance> startBackup(DataSet selection,
                                                           const std::vector<BackupStorageIface::Volume>& volumes) = 0;
    virtual std::unique_ptr<NonVssAppInstance> startRestore(DataSet selection,
                                                            const std::vector<BackupStorageIface::Volume>& volumes) = 0;
    virtual std::unique_ptr<NonVssAppInstance> startRestore(DataSet selection,
                                                            const std::vector<BackupStorageIface::Volume>& volumes,
                                                            const std::string&) {
        return startRestore(selection, volumes);
    }
    virtual std::unique_ptr<NonVssAppInstance> startListing(DataSet selection,
                                                            const std::vector<BackupStorageIface::Volume>& volumes) = 0;
};

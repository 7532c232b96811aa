#pragma once
// How the cloud backup module reports the end of a run to the task that
// started it. terminated comes once per run, on whatever thread ends the
// run; validateTask is asked at the end of a backup with the portal's
// figures (true: they agree).
#include "db/DataSet.h"
#include "libmodules/LogEnums.h"

#include <string>

class SyncCallback {
public:
    virtual void terminated(E_GenericRC rc, std::string message) = 0;
    virtual bool validateTask(DataSet, std::string&) { return true; }

protected:
    ~SyncCallback() = default;
};

#pragma once
// What a run's progress record asks of the module running it: stop the run's
// transfers once a final status arrives. Called on any worker thread.
class RunTransferStop {
public:
    virtual void stopBackupThreads() = 0;

protected:
    ~RunTransferStop() = default;
};

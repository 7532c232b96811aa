#pragma once
// The one-run slot every cloud backup claims before it starts: askToRun
// takes it (false: another run holds it), doneRunning gives it back, and
// isTaskRunning tells whether a backup or a restore is under way. Any
// thread.
class BackupRunSlot {
public:
    virtual bool askToRun() = 0;
    virtual void doneRunning() = 0;
    virtual bool isTaskRunning() = 0;

protected:
    ~BackupRunSlot() = default;
};

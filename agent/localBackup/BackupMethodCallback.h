#pragma once
// What the owner of a local backup task hears: a run begins, a run ended.
class BackupMethodCallback {
public:
    virtual void onStart() = 0;
    virtual void onStop() = 0;

protected:
    ~BackupMethodCallback() = default;
};

#pragma once
// Work that an AsyncFunctionRunner runs on its worker thread: it may touch
// only what is safe from another thread.
class WYXTask {
public:
    virtual ~WYXTask() = default;
    virtual void executeFunction() = 0;
};

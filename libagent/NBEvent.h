#pragma once
// A wake-up event over a pipe: signal() from any thread makes the read end
// readable, so a select loop wakes; wait() clears up to eight pending
// signals. The write end never blocks; the read end blocks unless created or
// set non-blocking. Both ends are closed on exec.

class NBEvent {
public:
    explicit NBEvent(bool blocking);
    ~NBEvent();
    NBEvent(const NBEvent&) = delete;
    NBEvent& operator=(const NBEvent&) = delete;

    void signal();
    // 1 something was pending, -1 nothing (non-blocking), -2 end or error.
    int wait();
    int getFD() const;
    void setBlockingMode(bool blocking);

private:
    struct impl;
    impl* mImpl;
};

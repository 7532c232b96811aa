#pragma once
// Peers on 127.0.0.1 that do not serve, for connect tests: a port nobody
// listens on, a listener whose accept queue is full (so a further connect
// gets no answer at all), and one that completes TCP connects but never
// speaks. Ports are chosen by the system; everything closes with the object.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int port() const { return mPort; }

private:
    int mSocket;
    int mPort;
};

class SilentListener {
public:
    // full: the accept queue is filled, so new connects hang in SYN-SENT.
    explicit SilentListener(bool full);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return mPort; }

private:
    int mListener;
    int mFiller;
    int mPort;
};

#pragma once
// The byte sink every writer of the agent works against. write() takes all
// bytes or throws an Exception; there is no partial result. A stream belongs
// to one thread at a time and is deleted through this interface by its owner.

class OutputStream {
public:
    virtual ~OutputStream() = default;

    virtual void write(char* data, int length) = 0;
    virtual void close() = 0;

    virtual int seekp(long long position);
    // Sparse writes are not supported by any stream: -1.
    virtual int writezeros(long long offset, long long length, bool punchHole);
    virtual void flush();
    virtual long long getCounter();
};

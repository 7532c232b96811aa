#pragma once
// The byte source every reader of the agent works against. Streams are
// stacked: most implementations wrap another stream. A stream belongs to one
// thread at a time and is deleted through this interface by its owner.
#include <string>

class InputStream {
public:
    virtual ~InputStream() = default;

    // At most length bytes into buffer; 0 means nothing more will come.
    virtual int read(char* buffer, int length) = 0;
    virtual void close() = 0;
    virtual bool eof() = 0;

    virtual int seekg(long long position);
    // One line of at most size - 1 bytes, zero-terminated; null at the end.
    virtual char* gets(char* buffer, int size);
    // Nested typed messages; only the message streams carry them.
    virtual std::string readTag(int type, bool compressed);
    virtual InputStream* readMsg(int type, bool compressed);
    virtual std::string readString(InputStream* source);
    // Bytes passed so far, for progress reports; 0 when not counted.
    virtual long long getCounter();
};

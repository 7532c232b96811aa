#pragma once
// A TLV message encoded in memory: fill writes its fields.
#include "bench/StringOutputStream.h"
#include "fileSync/TLVOutputStream.h"

#include <string>
#include <utility>

template <typename Fill>
std::string encodedMessage(int type, int seq, const Fill& fill) {
    StringOutputStream sink;
    TLVOutputStream message(type, seq, &sink, false);
    fill(message);
    message.close();
    return std::move(sink.bytes);
}

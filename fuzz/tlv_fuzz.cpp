// Reads arbitrary bytes as a TLV message from the portal: nested and gzip
// children, tags and integers, in an order the input's first bytes choose.
// Input layout: one byte n (0..15), n script bytes, then the message.
#include "common/BufferInputStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "fileSync/TLVInputStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxSteps = 64;

// Replays the script bytes in a loop: take() wraps around ops, so three bytes can drive up to 64
// steps. One Script is passed by reference through all nesting levels, which makes kMaxSteps a
// bound for the whole message. take() divides by the script's size, so more() must be asked first;
// it refuses an empty script.
struct Script {
    std::vector<uint8_t> ops;
    size_t next = 0;
    int steps = 0;
    bool more() { return !ops.empty() && steps < kMaxSteps; }
    uint8_t take() {
        ++steps;
        return ops[next++ % ops.size()];
    }
};

void walk(TLVInputStream& in, Script& script, int depth) {
    while (script.more() && !in.eof()) {
        const uint8_t op = script.take();
        // One byte gives both the operation and the tag: 37 (0x25) is operation 7 with tag 2.
        const int tag = op >> 4;
        switch (op % 10) {
        case 0: {
            std::vector<char> buffer(1 + op * 97);
            if (in.read(buffer.data(), static_cast<int>(buffer.size())) <= 0) return;
            break;
        }
        case 1: in.readShort(); break;
        case 2: in.readUnsignedShort(); break;
        case 3: in.readUnsignedInt(); break;
        case 4: in.readLong(); break;
        case 5:
        case 6:
            if (depth < kMaxDepth) {
                std::unique_ptr<TLVInputStream> child = in.readMsg(op % 10 == 6);
                walk(*child, script, depth + 1);
            }
            break;
        case 7: {
            std::unique_ptr<InputStream> child(in.readMsg(tag, false));
            // At depth 4 the child is still opened but not walked, whereas cases 5 and 6 open
            // nothing there.
            if (child && depth < kMaxDepth) walk(static_cast<TLVInputStream&>(*child), script, depth + 1);
            break;
        }
        case 8: in.readTag(tag, false); break;
        case 9: in.readTag(tag, true); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (gDLevel = 0, true);
    (void)quiet;
    if (size == 0) return 0;
    // A first byte of 18 asks for 2 script bytes; the minimum with size - 1 keeps a short input
    // from being read past its end.
    const size_t scriptSize = std::min<size_t>(data[0] % 16, size - 1);
    Script script;
    script.ops.assign(data + 1, data + 1 + scriptSize);
    std::string message(reinterpret_cast<const char*>(data + 1 + scriptSize), size - 1 - scriptSize);
    ExternBufferInputStream source(message.data(), static_cast<int>(message.size()));
    try {
        TLVInputStream in(3, &source, false);
        walk(in, script, 0);
        // Whatever the script left is drained here, so even an empty script exercises the reader.
        std::vector<char> rest(65536);
        while (in.read(rest.data(), static_cast<int>(rest.size())) > 0) {
        }
    } catch (const Exception&) {
        // Refusing bad input (or an error record) is the expected outcome.
    }
    return 0;
}

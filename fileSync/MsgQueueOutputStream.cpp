/*
 * Copies written bytes into a buffer of their own and hands it to the queue, so the caller may
 * reuse its memory at once.
 */
#include "fileSync/MsgQueueOutputStream.h"

#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/uskb.h"
#include "libagent/MsgQueue.h"

#include <cstring>
#include <memory>

void MsgQueueOutputStream::write(char* data, int length) {
    std::unique_ptr<uskb> buffer(uskb::alloc_uskb(length, 16));
    if (!buffer) throw MemoryAllocFailedEx("queue buffer");
    buffer->put(length);
    if (length > 0) std::memcpy(buffer->data(), data, static_cast<size_t>(length));
    queue(std::move(buffer));
}

void MsgQueueOutputStream::queue(std::unique_ptr<uskb> buffer) {
    const int res = mQueue->write(MsgQueue::BLOCKING, buffer.get());
    if (res != 1) {
        const std::string text = "write: Msg queue has been closed, res = " + std::to_string(res);
        DlogFunc(DLOG_INFO, "%s\n", text.c_str());
        throw MsgQueueCloseException(text);
    }
    // Given up only after the queue has accepted it; on the throw above, the unique_ptr still
    // frees the buffer.
    buffer.release();
}

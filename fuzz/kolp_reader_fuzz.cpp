// Runs the transfer multiplexer's frame reader over arbitrary bytes from the
// portal, with a few agent requests open (one plain, one on a reply queue,
// one with an asynchronous handler) and a management receiver set; then
// stops the multiplexer as a connection's end does.
#include "common/BufferInputStream.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/OutputStream.h"
#include "common/uskb.h"
#include "fileSync/SyncDispatcher.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

class Sink : public OutputStream {
public:
    void write(char*, int) override {}
    void close() override {}
};

class FreeingReceiver : public ManagementHandlerCallback {
public:
    void handleMsg(uskb* frame) override { delete frame; }
    void terminated() override {}
};

// Reads the reply at once, as a quick handler would, and lets it go.
class DrainingHandler : public SyncReplyHandler_IF {
public:
    void submitReply(KolpReceiver* receiver) override { delete receiver; }
};

class NoCallback : public DispatcherCallback {
public:
    void terminated() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (gDLevel = 0, true);
    (void)quiet;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    ExternBufferInputStream in(bytes.data(), static_cast<int>(bytes.size()));
    Sink sink;
    FreeingReceiver management;
    NoCallback callback;
    SyncDispatcher* dispatcher = new SyncDispatcher(nullptr);
    dispatcher->setManagementReceiver(&management);
    std::vector<std::unique_ptr<KolpSender>> senders;
    const struct {
        int queue;
        bool handler;
    } requests[] = {{0, false}, {SyncDispatcher::kReplyQueueChunkQueries, false}, {0, true}};
    for (const auto& r : requests) {
        dispatcher->increaseRefCounter();
        senders.emplace_back(dispatcher->createRequest(&sink, -1, r.queue, r.handler ? new DrainingHandler : nullptr));
        senders.back()->close(3600);
    }
    dispatcher->ThreadReadStream(&in, &callback);
    dispatcher->aboutToStop();
    dispatcher->stop();
    senders.clear();
    dispatcher->destroy();
    return 0;
}

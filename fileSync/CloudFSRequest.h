#pragma once
// An operation of the cloud file-system client whose message body a
// subclass writes: execute() opens the request (reply queue 0, or the
// handler when given), lets runOp write the message and closes it with the
// 3600-second reply time-out. Lives on the caller's stack for one call.
#include "fileSync/KolpSender.h"
#include "fileSync/SyncReplyHandler_IF.h"

#include <memory>
#include <string>

class CloudFolder;
class CloudFS;
class KolpReceiver;
class OutputStream;

class CloudFSRequest {
public:
    // Owns the handler until execute() passes it to the dispatcher.
    CloudFSRequest(CloudFS* client, SyncReplyHandler_IF* handler) : mClient(client), mHandler(handler) {}
    virtual ~CloudFSRequest() = default;
    CloudFSRequest(const CloudFSRequest&) = delete;
    CloudFSRequest& operator=(const CloudFSRequest&) = delete;

    // With Flush::Later the request waits in the connection's buffer until
    // CloudFS::flushRequests, a later flush, or a wait for its reply.
    void execute(KolpSender::Flush flush = KolpSender::Flush::Now);
    virtual void runOp(OutputStream* out, int seq) = 0;

    int getSeq() const { return mSeq; }
    // For requests sent without a handler; the receiver is the caller's.
    KolpReceiver* waitForReply();

protected:
    CloudFS* mClient;

private:
    std::unique_ptr<SyncReplyHandler_IF> mHandler;
    int mSeq = -1;
};

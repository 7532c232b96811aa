/*
 * Keeps what one block request needs from construction until runOp is called with an output stream
 * and sequence number. The folder is held by plain pointer and must outlive the request.
 */
#pragma once
// Block Get: message 40, or 45 with direct access.
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSRequest.h"

class GetBlockOp : public CloudFSRequest {
public:
    GetBlockOp(CloudFS* client, SyncReplyHandler_IF* handler, CloudFolder* folder, eBlockType type,
               const std::string& name, bool directAccess)
        : CloudFSRequest(client, handler), mFolder(folder), mType(type), mName(name), mDirectAccess(directAccess) {}
    void runOp(OutputStream* out, int seq) override;

private:
    CloudFolder* mFolder;
    eBlockType mType;
    std::string mName;
    bool mDirectAccess;
};

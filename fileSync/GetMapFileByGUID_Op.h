/*
 * Holds the folder and GUID of one metadata request until runOp is called. The GUID is moved in;
 * the folder is only pointed to.
 */
#pragma once
// Get Metadata By GUID (message 136).
#include "fileSync/CloudFSRequest.h"
#include "fileSync/FileGuid.h"

class GetMapFileByGUID_Op : public CloudFSRequest {
public:
    GetMapFileByGUID_Op(CloudFS* client, SyncReplyHandler_IF* handler, CloudFolder* folder,
                        FileGuid guid)
        : CloudFSRequest(client, handler), mFolder(folder), mGuid(std::move(guid)) {}
    void runOp(OutputStream* out, int seq) override;

private:
    CloudFolder* mFolder;
    FileGuid mGuid;
};

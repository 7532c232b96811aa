#pragma once
// Get Metadata By GUID (message 136).
#include "fileSync/CloudFSRequest.h"

class GetMapFileByGUID_Op : public CloudFSRequest {
public:
    GetMapFileByGUID_Op(CloudFS* client, SyncReplyHandler_IF* handler, CloudFolder* folder,
                        const std::string& guidDevice, long long guidVersion)
        : CloudFSRequest(client, handler), mFolder(folder), mGuidDevice(guidDevice), mGuidVersion(guidVersion) {}
    void runOp(OutputStream* out, int seq) override;

private:
    CloudFolder* mFolder;
    std::string mGuidDevice;
    long long mGuidVersion;
};

/*
 * Holds the folder, path, name and snapshot of one metadata request until runOp is called. The
 * strings are copied, so the caller's may go; the folder must stay alive.
 */
#pragma once
// Get Metadata (message 135): a file's map-file names by path and snapshot.
#include "fileSync/CloudFSRequest.h"

class GetMapFileByName_Op : public CloudFSRequest {
public:
    GetMapFileByName_Op(CloudFS* client, SyncReplyHandler_IF* handler, CloudFolder* folder, const std::string& path,
                        const std::string& name, const std::string& snapshot)
        : CloudFSRequest(client, handler), mFolder(folder), mPath(path), mName(name), mSnapshot(snapshot) {}
    void runOp(OutputStream* out, int seq) override;

private:
    CloudFolder* mFolder;
    std::string mPath;
    std::string mName;
    std::string mSnapshot;
};

#pragma once
// One part of one file on its way up: queued by UploadFile under the
// sequence number of its missing-chunks request, taken over by the sender
// when the reply arrives. Owns the part's chunk list and the input stream
// the sender reads the missing chunks back from; borrows the rest.
#include "common/InputStream.h"
#include "common/tBaseTimeDate.h"
#include "fileSync/ChunkList.h"
#include "fileSync/UploadReporting.h"
#include "fileSync/UploadedFile.h"

#include <memory>
#include <string>

class CloudFolder;

struct SeqData : UploadedFile, UploadReporting {
    ~SeqData() {
        if (stream) stream->close();
    }

    int seq = 0;
    int txId = 0;
    // The key of the file's entry in the list of files being uploaded: the
    // transaction id, or the first request's sequence number when the reply
    // names the transaction, or a free key when another file's entry held
    // that number. It stays when txId takes the id the portal answers.
    int listKey = 0;
    std::unique_ptr<InputStream> stream;
    int mapIndex = 0;
    std::string mapName;
    std::unique_ptr<ChunkList> chunks;
    CloudFolder* folder = nullptr;
    bool mock = false;
    bool commitAfterPart = false;
    tDateTime startTime;
    bool readTxId = false;
};

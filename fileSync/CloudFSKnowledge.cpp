// Change queries and the knowledge vectors of the cloud file-system client.
#include "common/Exception.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFS.h"
#include "fileSync/CloudFSTrace.h"
#include "fileSync/CloudFolder.h"
#include "fileSync/ExceptionsRangeMap.h"
#include "fileSync/KolpReceiver.h"
#include "fileSync/SyncKnowledge_IF.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"

#include <strings.h>

namespace {

// Turns local sync knowledge into change queries for the portal and converts version exceptions
// between ExceptionsRangeMap and the TLV stream. A query passes through sendChangeQuery, which
// writes its parts in a fixed order and returns a sequence number; waitForChangesQuery opens the
// reply with that number and leaves the file list to a FilesIterator. The sent map handed down
// this path collects the exceptions selected for the query.
long long toNumber(const std::string& text) {
    long long value = 0;
    StringUtils::s2i64(text, value);
    return value;
}

// Only the Portal type is filtered, and case is ignored: with own device "PC1", a Portal range of
// "pc1" is left out, while a range of another type for that device is still written.
bool isOwnPortalRange(ExceptionsTypes::ExceptionType type, const std::string& device, const std::string& ownDevice) {
    return type == ExceptionsTypes::Portal && strcasecmp(device.c_str(), ownDevice.c_str()) == 0;
}

// The device tag is repeated for each range, so every entry stands alone as device, first, last.
// Both bounds are inclusive: [5,8) goes out as 5 and 7, and a lone version 7 as 7 and 7.
void writeDeviceRanges(TLVOutputStream& vector, const std::string& device, const ExceptionsRangeMap::VersionSet& ranges) {
    for (const auto& range : ranges) {
        vector.writeTag(CloudFS::TAG_GVSN_DEVICE, device);
        vector.writeTag(CloudFS::TAG_GVSN_VERSION, std::to_string(boost::icl::first(range)));
        vector.writeTag(CloudFS::TAG_GVSN_VERSION, std::to_string(boost::icl::last(range)));
    }
}

}  // namespace

std::vector<ExceptionsTypes::ExceptionType> CloudFS::getAllExceptionTypes() {
    std::vector<ExceptionsTypes::ExceptionType> types;
    for (const auto& entry : ExceptionsTypes::allTypes())
        types.push_back(static_cast<ExceptionsTypes::ExceptionType>(entry.first));
    return types;
}

// The exception type itself is not written, so the portal sees only devices and ranges. With no
// matching type the container still goes out, empty.
void CloudFS::sendExceptionsOfTypesToPortal(TLVOutputStream* out, const ExceptionsRangeMap::TypeMap& ranges,
                                            const std::vector<ExceptionsTypes::ExceptionType>& types,
                                            ExceptionsRangeMap& sent, const std::string& ownDevice) {
    std::unique_ptr<TLVOutputStream> vector = out->writeTagStream(TAG_RANGE_EXCEPTIONS, false);
    for (ExceptionsTypes::ExceptionType type : types) {
        const auto found = ranges.find(type);
        if (found == ranges.end()) continue;
        // Recorded before the own-device filter, so sent also holds own Portal ranges that are
        // skipped below.
        sent.insert(type, found->second);
        for (const auto& device : found->second) {
            if (isOwnPortalRange(type, device.first, ownDevice)) continue;
            writeDeviceRanges(*vector, device.first, device.second);
        }
    }
    vector->close();
}

void CloudFS::sendExceptionsVectorToPortal(TLVOutputStream* out, ExceptionsRangeMap ranges, std::string ownDevice) {
    std::unique_ptr<TLVOutputStream> vector = out->writeTagStream(TAG_RANGE_EXCEPTIONS, false);
    for (const auto& type : ranges.types())
        for (const auto& device : type.second)
            if (!isOwnPortalRange(type.first, device.first, ownDevice)) writeDeviceRanges(*vector, device.first, device.second);
    vector->close();
}

// Adds to ranges without clearing it, and files the entries under Portal, since the stream carries
// no exception type.
void CloudFS::readExceptionVectorFromPortal(TLVInputStream* in, ExceptionsRangeMap& ranges) {
    int type = 0;
    std::unique_ptr<TLVInputStream> vector = in->readMsg(&type, false);
    if (type != TAG_RANGE_EXCEPTIONS && type != TAG_SINGLE_EXCEPTIONS)
        throw Exception("Failed to read exceptions version vector stream");
    while (!vector->eof()) {
        const std::string device = vector->readTag(TAG_GVSN_DEVICE, false);
        const long long first = toNumber(vector->readTag(TAG_GVSN_VERSION, false));
        // A single entry has no second version tag, so reading one would take a tag of the next
        // entry. A single version 12 is stored as the range 12 to 12.
        const long long last = type == TAG_RANGE_EXCEPTIONS ? toNumber(vector->readTag(TAG_GVSN_VERSION, false)) : first;
        ranges.insert(ExceptionsTypes::Portal, device, first, last);
    }
}

int CloudFS::sendChangeQuery(int type, CloudFolder* folder, SyncKnowledge_IF* knowledge,
                             const std::vector<ExceptionsTypes::ExceptionType>& types, ExceptionsRangeMap& sent,
                             const std::string& ownDevice) {
    const int seq = sendRequest(type, kNoReplyTimeout, [&](TLVOutputStream& out, int s) {
        KOLP_TRACE("REQ START - Wait for changes - seq=%d\n", s);
        TLVOutputStream::writeInt(static_cast<int>(folder->getFolderId()), &out);
        // Only the wait query carries the versions vector; the exceptions query goes straight from
        // the folder id to the exceptions. Field order is part of the message, so both must keep
        // it.
        if (type == MSG_WAIT_FOR_CHANGES) {
            std::map<std::string, long long, case_insensitive_less> versions;
            knowledge->getVersionsMap(versions);
            sendVersionsVectorToPortal(&out, versions);
        }
        ExceptionsRangeMap ranges;
        knowledge->getExceptionsRangeMap(ranges);
        sendExceptionsOfTypesToPortal(&out, ranges.types(), types, sent, ownDevice);
        TLVOutputStream::writeInt(0, &out);
        TLVOutputStream::writeInt(1000, &out);
    });
    KOLP_TRACE("REQ END - Wait for changes - seq=%d\n", seq);
    return seq;
}

int CloudFS::createWaitForChangesQuery(CloudFolder* folder, SyncKnowledge_IF* knowledge,
                                       std::vector<ExceptionsTypes::ExceptionType> types, ExceptionsRangeMap& sent,
                                       std::string ownDevice) {
    return sendChangeQuery(MSG_WAIT_FOR_CHANGES, folder, knowledge, types, sent, ownDevice);
}

int CloudFS::createGetExceptionsQuery(CloudFolder* folder, SyncKnowledge_IF* knowledge,
                                      std::vector<ExceptionsTypes::ExceptionType> types, ExceptionsRangeMap& sent,
                                      std::string ownDevice) {
    return sendChangeQuery(MSG_GET_EXCEPTIONS, folder, knowledge, types, sent, ownDevice);
}

// Reads the reply strictly in order: text, data set, portal knowledge, then the file list. The
// caller owns the returned iterator, which keeps the reply open while files are read from it.
CloudFS::FilesIterator* CloudFS::waitForChangesQuery(CloudFolder* folder, SyncKnowledge_IF* knowledge, std::string& text,
                                                     DataSet& result, SyncKnowledge_IF& portalKnowledge,
                                                     ExceptionsRangeMap& sent, std::string ownDevice) {
    BACKUP_TRACE("CloudFS::WaitForChanges: Get cloud changes list\n");
    const int seq = createWaitForChangesQuery(folder, knowledge, getAllExceptionTypes(), sent, ownDevice);
    Reply reply = openReply(seq);
    KOLP_TRACE("RESP START - Wait for changes - seq=%d\n", seq);
    text = reply.message->readTag(TAG_CHANGE_TEXT, false);
    result = DataSet::fromXML(reply.message->readTag(TAG_DATASET_XML, false));
    portalKnowledge.readCloudSyncKnowledgeFromStream(this, reply.message.get());
    auto* iterator = new FilesIterator(reply.receiver.get(), true, reply.message.get(), true, nullptr);
    // Released only once the iterator exists: if its constructor throws, its destructor does not
    // run and reply still owns both objects.
    reply.receiver.release();
    reply.message.release();
    return iterator;
}

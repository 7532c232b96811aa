#pragma once
// The portal's upload role on one device's sync link, for the native front
// (PortalFront.h): what the Python test portal's role does
// (tests/portal/testportal/syncupload.py) for a session that lets the
// device upload without a reply to each UploadFile. It asks the device for
// its changes with its knowledge of each folder, sends an UploadFile for
// each version listed (up to kWindow awaiting the store, one at a time for
// a file already awaited), settles them in the order listed once the store
// holds the version or the device reported its failure, with a
// FileChangeLog "synced" for each stored one, and asks again once a reply's
// versions are sent. A listed deletion stops the role: the front keeps no
// catalogue of deletions, so a run that makes one fails instead of being
// answered unlike the Python portal.
// Only the link's thread calls pump and takeReply; any thread reads the counts.
#include "bench/CloudStore.h"
#include "bench/EncodedMessage.h"
#include "bench/PortalFrames.h"
#include "bench/StringOutputStream.h"
#include "common/BufferInputStream.h"
#include "common/Exception.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace portalfront {

class SyncUploadRole {
public:
    // The versions sent ahead of the oldest unsettled one, as the Python role keeps them.
    static constexpr size_t kWindow = 64;

    explicit SyncUploadRole(const std::vector<uint32_t>& folders) {
        for (uint32_t folder : folders) mKnowledge[folder];
    }

    // Sends what is due now as frames onto toAgent: the settling of the
    // oldest uploads the store has an outcome for, the uploads the window
    // lets go, and the next GetChanges once a reply's versions are all sent.
    void pump(CloudStore& store, std::string& toAgent) {
        if (stopped()) return;
        StringOutputStream out(toAgent);
        settle(store, out);
        while (!mListed.empty() && mAwaited.size() < kWindow) {
            const Record& record = mListed.front();
            if (record.deleted) return stop("a deletion of " + record.path + "/" + record.name + " was listed");
            if (mAwaitedFiles.count(record.file())) break;
            long long& known = mKnowledge[record.folder][record.gvsn.first];
            known = std::max(known, record.gvsn.second);
            send(out, uploadFile(record));
            ++mAwaitedFiles[record.file()];
            mAwaited.push_back(std::move(mListed.front()));
            mListed.pop_front();
        }
        if (mListed.empty() && mAsked < 0) mAsked = send(out, getChanges());
        out.flush();
    }

    // Whether the agent's frame (type, seq) is a reply to one of the role's
    // requests: then it is taken, and the reply read once it is whole.
    bool takeReply(int type, int seq, const char* body, size_t length) {
        if ((type != portalframes::kReplyOpen && type != portalframes::kReplyData) || seq != mAsked) return false;
        if (type == portalframes::kReplyOpen) {
            if (length < 2 || ((static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1])) != 200)
                stop("the device refused its GetChanges");
            return true;
        }
        if (length > 0) {
            mReply.append(body, length);
            return true;
        }
        try {
            readChanges();
        } catch (const Exception& e) {
            stop(std::string("an unreadable GetChanges reply: ") + e.what());
        }
        mReply.clear();
        mAsked = -1;
        return true;
    }

    long long settled() const { return mSettled; }
    long long failed() const { return mFailed; }
    // Why the role stopped; empty while it runs.
    std::string failure() const {
        std::lock_guard<std::mutex> guard(mLock);
        return mFailure;
    }

private:
    struct Record {
        uint32_t folder = 0;
        std::string path, name, guidDevice;
        long long guidVersion = 0;
        CloudStore::Gvsn gvsn;
        bool deleted = false;
        std::pair<std::string, std::string> file() const { return {path, name}; }
    };

    // Sequence numbers of the role's own requests: a range the Python
    // portal's own numbering of this link does not reach.
    static constexpr int kFirstSeq = 0x4000;
    static constexpr int kSeqs = 0x4000;

    bool stopped() const { return mStopped; }
    void stop(const std::string& why) {
        std::lock_guard<std::mutex> guard(mLock);
        if (mFailure.empty()) mFailure = why;
        mStopped = true;
    }

    void settle(CloudStore& store, OutputStream& out) {
        while (!mAwaited.empty()) {
            const Record& oldest = mAwaited.front();
            const std::optional<int> outcome = store.uploadOutcome(oldest.folder, oldest.path, oldest.name, oldest.gvsn);
            if (!outcome) return;
            if (*outcome == 0) {
                send(out, changeLog(oldest));
                ++mSettled;
            } else {
                ++mFailed;
            }
            const auto file = mAwaitedFiles.find(oldest.file());
            if (--file->second == 0) mAwaitedFiles.erase(file);
            mAwaited.pop_front();
        }
    }

    // Sends one request of the role's own as its frames; its sequence number.
    int send(OutputStream& out, const std::string& message) {
        const int seq = kFirstSeq + (mNextSeq++ % kSeqs);
        static const char kOpen[20] = {0, '\xff'};
        portalframes::putFrame(out, portalframes::kRequestOpen, seq, kOpen, sizeof kOpen);
        for (size_t at = 0; at < message.size(); at += portalframes::kMaxFrame)
            portalframes::putFrame(out, portalframes::kRequestData, seq, message.data() + at,
                                   static_cast<int>(std::min<size_t>(portalframes::kMaxFrame, message.size() - at)));
        portalframes::putFrame(out, portalframes::kRequestData, seq, nullptr, 0);
        return seq;
    }

    // GetChanges: per folder its id and the versions known of each device, no exception ranges.
    std::string getChanges() const {
        return encodedMessage(210, 0, [this](TLVOutputStream& message) {
            std::unique_ptr<TLVOutputStream> folders = message.writeTagStream(234, false);
            for (const auto& folder : mKnowledge) {
                folders->writeTag(235, std::to_string(folder.first));
                std::unique_ptr<TLVOutputStream> versions = folders->writeTagStream(221, false);
                for (const auto& device : folder.second) {
                    versions->writeTag(226, device.first);
                    versions->writeTag(219, std::to_string(device.second));
                }
                versions->close();
                folders->writeTagStream(232, false)->close();
            }
            folders->close();
            TLVOutputStream::writeShort(0, &message);
            TLVOutputStream::writeShort(0, &message);
        });
    }

    static std::string uploadFile(const Record& record) {
        return encodedMessage(220, 0, [&record](TLVOutputStream& message) {
            message.writeTag(235, std::to_string(record.folder));
            message.writeTag(201, record.path);
            message.writeTag(200, record.name);
            message.writeTag(225, record.guidDevice);
            message.writeTag(218, std::to_string(record.guidVersion));
            message.writeTag(226, record.gvsn.first);
            message.writeTag(219, std::to_string(record.gvsn.second));
        });
    }

    // A record carries no size: the Python role logs 0.
    static std::string changeLog(const Record& record) {
        return encodedMessage(240, 0, [&record](TLVOutputStream& message) {
            message.writeTag(235, std::to_string(record.folder));
            message.writeTag(201, record.path);
            message.writeTag(200, record.name);
            message.writeTag(204, "synced");
            message.writeTag(210, "0");
        });
    }

    static long long number(const std::string& text) {
        if (text.empty()) return 0;
        try {
            return std::stoll(text);
        } catch (const std::exception&) {
            throw Exception("not a number: " + text);
        }
    }

    // A GetChanges reply: per folder its id, the device's knowledge and a
    // compressed list of records; each record joins the listed ones.
    void readChanges() {
        ExternBufferInputStream source(&mReply[0], static_cast<int>(mReply.size()));
        TLVInputStream reply(mAsked, &source, false);
        std::unique_ptr<TLVInputStream> sections(static_cast<TLVInputStream*>(reply.readMsg(234, false)));
        if (!sections) throw Exception("no folders");
        for (int type = 0;;) {
            std::unique_ptr<TLVInputStream> section = sections->readMsg(&type, false);
            if (type != 236) break;
            const uint32_t folder = static_cast<uint32_t>(number(section->readTag(235, false)));
            section->readTag(221, false);
            section->readTag(232, false);
            std::unique_ptr<TLVInputStream> files(static_cast<TLVInputStream*>(section->readMsg(216, true)));
            for (int recordType = 0; files;) {
                std::unique_ptr<TLVInputStream> record = files->readMsg(&recordType, false);
                if (recordType != 204) break;
                mListed.push_back(readRecord(folder, *record));
            }
        }
    }

    static Record readRecord(uint32_t folder, TLVInputStream& fields) {
        Record record;
        record.folder = folder;
        for (int type = 0;;) {
            std::unique_ptr<TLVInputStream> field = fields.readMsg(&type, false);
            if (type == 0) break;
            const std::string text = field->readString(field.get());
            switch (type) {
                case 201: record.path = text; break;
                case 200: record.name = text; break;
                case 225: record.guidDevice = text; break;
                case 218: record.guidVersion = number(text); break;
                case 226: record.gvsn.first = text; break;
                case 219: record.gvsn.second = number(text); break;
                case 220: record.deleted = text == "true"; break;
                default: break;
            }
        }
        return record;
    }

    std::map<uint32_t, std::map<std::string, long long>> mKnowledge;
    std::deque<Record> mListed;   // listed, not sent yet
    std::deque<Record> mAwaited;  // sent, not settled yet, oldest first
    std::map<std::pair<std::string, std::string>, int> mAwaitedFiles;
    int mNextSeq = 0;
    int mAsked = -1;  // the GetChanges awaiting its reply
    std::string mReply;
    std::atomic<long long> mSettled{0};
    std::atomic<long long> mFailed{0};
    std::atomic<bool> mStopped{false};
    mutable std::mutex mLock;
    std::string mFailure;
};

}  // namespace portalfront

#pragma once
// The benchmarks' cloud file system, behind the native portal front
// (PortalFront.h) and the in-process portal (InProcessPortal.h): answers
// the cloud backup's transfer messages of a backup, a backup that finds
// nothing changed and a restore from memory, as strictly as the Python
// test portal (tests/portal/testportal/cloudfs.py) does: a chunk or chunk
// list whose digest does not match its bytes is refused, a commit of a file
// some of whose chunks never arrived is refused, the end of a snapshot when
// none is open is refused, and a restore gets the bytes as they were
// stored. The cloud messages it does not serve are refused as unknown, so
// that a run that needs one fails instead of being answered by a portal
// that holds none of this store. Each version keeps the sync identity
// (GVSN) its transaction named, and a device's report of an upload that
// failed is kept, so that the front's upload role (SyncUploadRole.h) settles
// each upload as the Python portal does: once the store holds its version
// or a report names it. Any thread may call; the store serves one request
// at a time. A chunk may be checked apart (checkPut, no lock) and stored
// later (store), so that several threads check chunks side by side while
// their caller keeps them in its order.
#include "common/BufferInputStream.h"
#include "common/Exception.h"
#include "bench/StringOutputStream.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portalfront {

class CloudStore {
public:
    // The portal's refusals, as the Python portal gives them.
    static constexpr int kUnknown = 1006;
    static constexpr int kInvalidTransaction = 1001;
    static constexpr int kBlockPut = 30;

    // Whether msgType is a message of the cloud file system, which this
    // store answers (served or refused); every other transfer message is the
    // Python portal's.
    static bool isCloudMessage(int msgType) {
        static const std::set<int> types = {30,  35,  40,  45,  50,  60,  65,  70,  90,  100, 110, 120, 135, 136,
                                            140, 150, 170, 180, 190, 200, 201, 210, 215, 230, 250, 252, 255};
        return types.count(msgType) != 0;
    }

    // A device's Wait for changes (multi-folder) is held unanswered, as the
    // Python portal holds it while its catalogue has nothing the device
    // lacks: every version this store holds came from the device itself.
    static constexpr int kWaitForChanges = 210;

    // A file version's sync identity: the device that made it and its number there.
    using Gvsn = std::pair<std::string, long long>;

    // How an upload of the version gvsn of folder's file path/name ended:
    // 0 once the store holds it, else the error a device's failure report
    // gave for it, else nothing yet.
    std::optional<int> uploadOutcome(uint32_t folder, const std::string& path, const std::string& name,
                                     const Gvsn& gvsn) {
        std::lock_guard<std::mutex> guard(mLock);
        const Folder& held = mFolders[folder];
        const auto file = held.files.find({path, name});
        if (file != held.files.end())
            for (const Version& version : file->second)
                if (version.gvsn == gvsn) return 0;
        const auto failure = mUploadFailures.find(gvsn);
        if (failure != mUploadFailures.end()) return failure->second;
        return std::nullopt;
    }

    // The newest version of folder's file path/name as its chunks' data
    // joined, each without its marker byte and as the device sent it (a
    // gzip stream each where the folder compresses); nothing for a file
    // the store does not hold whole.
    std::optional<std::string> fileChunks(uint32_t folder, const std::string& path, const std::string& name) {
        std::lock_guard<std::mutex> guard(mLock);
        Folder& held = mFolders[folder];
        const auto file = held.files.find({path, name});
        if (file == held.files.end() || file->second.empty()) return std::nullopt;
        std::string bytes;
        for (const std::string& map : file->second.back().maps) {
            const std::string& records = held.maps[map];
            for (size_t at = 0; at + kRecord <= records.size(); at += kRecord) {
                const auto chunk = held.blocks.find(std::string_view(records).substr(at, kChunkId));
                if (chunk == held.blocks.end() || chunk->second.empty()) return std::nullopt;
                bytes.append(chunk->second, 1, std::string::npos);
            }
        }
        return bytes;
    }

    // The encoded reply to one encoded request of a connection (any number
    // that tells the agent's connections apart) on sequence number seq; the
    // request is read in place.
    std::string answer(int connection, int seq, std::string& request) {
        if (isBlockPut(request)) return store(seq, checkPut(seq, request));
        ExternBufferInputStream source(&request[0], static_cast<int>(request.size()));
        TLVInputStream reader(seq, &source, false);
        const int msgType = reader.getType();
        StringOutputStream sink;
        TLVOutputStream reply(msgType, seq, &sink, false);
        try {
            std::lock_guard<std::mutex> guard(mLock);
            serve(msgType, connection, seq, reader, reply);
        } catch (const Refusal& refusal) {
            return errorRecord(msgType, refusal.code, refusal.text);
        } catch (const Exception&) {
            return errorRecord(msgType, kUnknown, "bad request");
        }
        reply.close();
        return std::move(sink.bytes);
    }

    // A Block Put read and its digest checked, not yet stored; refusal is
    // the encoded reply when it is refused.
    struct CheckedPut {
        std::string refusal;
        uint32_t folder = 0;
        std::string chunkId;
        std::string payload;
    };
    // The message type is the encoded request's first byte.
    static bool isBlockPut(const std::string& request) {
        return !request.empty() && static_cast<unsigned char>(request[0]) == kBlockPut;
    }
    // Touches no state of the store; the request is read in place.
    static CheckedPut checkPut(int seq, std::string& request) {
        CheckedPut put;
        try {
            ExternBufferInputStream source(&request[0], static_cast<int>(request.size()));
            TLVInputStream reader(seq, &source, false);
            put.folder = reader.readUnsignedInt();
            reader.readUnsignedShort();
            put.chunkId = readBytes(reader, kChunkId);
            put.payload = reader.readTag(204, false);
            if (md5(put.payload) != readBytes(reader, kDigest)) throw Refusal{kUnknown, "Block digest mismatch"};
        } catch (const Refusal& refusal) {
            put.refusal = errorRecord(kBlockPut, refusal.code, refusal.text);
        } catch (const Exception&) {
            put.refusal = errorRecord(kBlockPut, kUnknown, "bad request");
        }
        return put;
    }
    // Stores a chunk checked unless it was refused; its encoded reply.
    std::string store(int seq, CheckedPut put) {
        if (!put.refusal.empty()) return std::move(put.refusal);
        {
            std::lock_guard<std::mutex> guard(mLock);
            mFolders[put.folder].blocks[std::move(put.chunkId)] = std::move(put.payload);
        }
        StringOutputStream sink;
        TLVOutputStream(kBlockPut, seq, &sink, false).close();
        return std::move(sink.bytes);
    }

    // The snapshots ended so far; waitForEnds waits until there are count,
    // false when they do not come within seconds.
    int snapshotEnds() {
        std::lock_guard<std::mutex> guard(mLock);
        return mEnds;
    }
    bool waitForEnds(int count, double seconds) {
        std::unique_lock<std::mutex> guard(mLock);
        return mEnded.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return mEnds >= count; });
    }

private:
    static constexpr size_t kRecord = 23;
    static constexpr size_t kChunkId = 20;
    static constexpr size_t kDigest = 16;

    struct Refusal {
        int code;
        std::string text;
    };

    struct Version {
        std::string attributes;
        std::vector<std::string> maps;
        long long snapshot = 0;
        Gvsn gvsn;
    };
    struct Transaction {
        std::string path;
        std::string name;
        std::string attributes;
        std::vector<std::string> maps;
        Gvsn gvsn;
    };
    struct Snapshot {
        std::string rc;
        bool ended = false;
    };
    struct Folder {
        std::map<long long, Snapshot> snapshots;
        long long current = 0;
        std::map<int, Transaction> transactions;
        // (connection, sequence number of a 65) -> the transaction it opened:
        // until its reply arrives the agent names the transaction by that number.
        std::map<std::pair<int, int>, int> aliases;
        // Looked up by views into the records, too.
        using Named = std::map<std::string, std::string, std::less<>>;
        Named blocks;  // chunk id -> payload as sent
        Named maps;    // map-file name -> records
        std::map<std::pair<std::string, std::string>, std::vector<Version>> files;
    };

    // A message of msgType holding only an error record: the mark, the code
    // and a 208 tag of the text in one segment, its end, the message's end.
    static std::string errorRecord(int msgType, int code, const std::string& text) {
        std::string body = {static_cast<char>(code >> 8), static_cast<char>(code)};
        body += oneSegment(208, text);
        std::string out = {static_cast<char>(msgType), '\xff', '\xff'};
        out += segmentLength(body.size()) + body + std::string(2, '\0') + std::string(2, '\0');
        return out;
    }
    static std::string segmentLength(size_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n)}; }
    static std::string oneSegment(int type, const std::string& data) {
        std::string out(1, static_cast<char>(type));
        if (!data.empty()) out += segmentLength(data.size()) + data;
        return out + std::string(2, '\0');
    }

    static std::string md5(const std::string& bytes) {
        // Fetched once: a fetch for each digest cost a backup as much as the digests.
        static EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!kMd5 || EVP_Digest(bytes.data(), bytes.size(), digest, &length, kMd5, nullptr) != 1)
            throw Refusal{kUnknown, "digest failed"};
        return std::string(reinterpret_cast<char*>(digest), length);
    }
    static std::string hex(const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
        return out;
    }
    // The backup metadata digest: of the values of the key=value lines.
    static std::string metadataMd5(const std::string& attributes) {
        std::string values;
        for (size_t at = 0; at < attributes.size();) {
            size_t end = attributes.find('\n', at);
            if (end == std::string::npos) end = attributes.size();
            const size_t equals = attributes.find('=', at);
            if (equals < end) values += attributes.substr(equals + 1, end - equals - 1);
            at = end + 1;
        }
        return hex(md5(values));
    }

    static std::string readBytes(TLVInputStream& reader, size_t length) {
        std::string out(length, '\0');
        size_t done = 0;
        while (done < length) {
            const int n = reader.read(&out[done], static_cast<int>(length - done));
            if (n <= 0) throw Refusal{kUnknown, "bad request"};
            done += static_cast<size_t>(n);
        }
        return out;
    }
    static std::string readRest(TLVInputStream& reader) { return reader.readString(&reader); }

    // A decimal tag's value, 0 for none, as the Python portal reads it.
    static long long number(const std::string& text) {
        if (text.empty()) return 0;
        try {
            return std::stoll(text);
        } catch (const std::exception&) {
            throw Refusal{kUnknown, "bad request"};
        }
    }

    // The snapshot a request names; 0 (the newest state) for none.
    static long long snapshotNumber(const std::string& text) {
        try {
            return std::max(0LL, std::stoll(text));
        } catch (const std::exception&) {
            return 0;
        }
    }
    // The version a snapshot holds: the last one committed in it or before.
    static const Version* versionIn(const std::vector<Version>& versions, long long snapshot) {
        for (auto v = versions.rbegin(); v != versions.rend(); ++v)
            if (snapshot == 0 || v->snapshot <= snapshot) return &*v;
        return nullptr;
    }
    static bool selected(const std::string& path, const std::string& name, const std::vector<std::string>& folders,
                         const std::vector<std::string>& files, bool recursive) {
        const std::string full = path.empty() ? name : path + "/" + name;
        for (const std::string& wanted : folders) {
            if (wanted.empty()) {
                if (recursive || path.empty()) return true;
            } else if (full == wanted || (recursive && full.rfind(wanted + "/", 0) == 0) ||
                       (!recursive && path == wanted)) {
                return true;
            }
        }
        return std::find(files.begin(), files.end(), full) != files.end();
    }
    static long long covered(const std::string& records) {
        long long total = 0;
        for (size_t at = 0; at + kRecord <= records.size(); at += kRecord) {
            const auto* length = reinterpret_cast<const unsigned char*>(records.data() + at + kChunkId);
            total += (length[0] << 16) | (length[1] << 8) | length[2];
        }
        return total;
    }
    static size_t absent(const Folder& folder, const std::string& records) {
        size_t count = 0;
        for (size_t at = 0; at + kRecord <= records.size(); at += kRecord)
            count += folder.blocks.count(std::string_view(records).substr(at, kChunkId)) ? 0 : 1;
        return count;
    }

    Folder& folderOf(TLVInputStream& reader) { return mFolders[reader.readUnsignedInt()]; }

    int resolve(const Folder& folder, int connection, int tx) const {
        const auto alias = folder.aliases.find({connection, tx});
        return alias != folder.aliases.end() && folder.transactions.count(alias->second) ? alias->second : tx;
    }
    // A transaction under wanted when no open one holds it, else under one
    // of the upper half, which sequence numbers reach only late.
    int open(Folder& folder, Transaction transaction, int wanted) {
        int tx = wanted;
        while (tx == 0 || folder.transactions.count(tx)) tx = 0x8000 | (mNextTransaction++ & 0x7FFF);
        folder.transactions[tx] = std::move(transaction);
        return tx;
    }
    // The file-transaction fields after the folder id (GUID tags when the
    // first child is a 225); attributes as a 212 tag or the rest.
    static Transaction readTransaction(TLVInputStream& reader, bool attributesAsTag) {
        Transaction transaction;
        int firstType = 0;
        std::unique_ptr<TLVInputStream> first = reader.readMsg(&firstType, false);
        const std::string firstData = readRest(*first);
        first.reset();
        if (firstType == 225) {
            reader.readTag(218, false);
            transaction.gvsn.first = reader.readTag(226, false);
            transaction.gvsn.second = number(reader.readTag(219, false));
            transaction.path = reader.readTag(201, false);
        } else if (firstType == 201) {
            transaction.path = firstData;
        }
        transaction.name = reader.readTag(200, false);
        transaction.attributes = attributesAsTag ? reader.readTag(212, false) : readRest(reader);
        return transaction;
    }

    void serve(int msgType, int connection, int seq, TLVInputStream& reader, TLVOutputStream& reply) {
        switch (msgType) {
            case 90: {
                Folder& folder = folderOf(reader);
                // Named by the clock in milliseconds, as the agent reads them.
                const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
                const long long number = std::max(mNextSnapshot, now);
                mNextSnapshot = number + 1;
                folder.snapshots[number] = {};
                folder.current = number;
                reply.writeTag(202, std::to_string(number));
                return;
            }
            case 100: {
                Folder& folder = folderOf(reader);
                const std::string rc = reader.readTag(213, false);
                const auto open = folder.snapshots.find(folder.current);
                if (open == folder.snapshots.end() || open->second.ended)
                    throw Refusal{kInvalidTransaction, "No snapshot is open"};
                open->second = {rc, true};
                size_t files = 0;
                for (const auto& file : folder.files) files += versionIn(file.second, 0) ? 1 : 0;
                reply.writeTag(224, "<obj><att id=\"files\"><val>" + std::to_string(files) + "</val></att></obj>");
                ++mEnds;
                mEnded.notify_all();
                return;
            }
            case 110:
                reply.writeTag(202, std::to_string(folderOf(reader).current));
                return;
            case 150:
                for (const auto& snapshot : folderOf(reader).snapshots) {
                    reply.writeTag(202, std::to_string(snapshot.first));
                    reply.writeTag(213, snapshot.second.rc);
                }
                return;
            case 50: {
                Folder& folder = folderOf(reader);
                TLVOutputStream::writeShort(open(folder, readTransaction(reader, false), 0), &reply);
                return;
            }
            case 65: {
                Folder& folder = folderOf(reader);
                Transaction transaction = readTransaction(reader, true);
                ChunkList part = readChunkList(reader, folder);
                const int tx = open(folder, std::move(transaction), seq & 0xFFFF);
                folder.aliases[{connection, seq & 0xFFFF}] = tx;
                TLVOutputStream::writeShort(tx, &reply);
                addPart(folder, tx, std::move(part), reply);
                return;
            }
            case 60: {
                Folder& folder = folderOf(reader);
                ChunkList part = readChunkList(reader, folder);
                const int tx = resolve(folder, connection, part.tx);
                addPart(folder, tx, std::move(part), reply);
                return;
            }
            case 70:
            case 250: {
                Folder& folder = folderOf(reader);
                const int named = reader.readUnsignedShort();
                const int final = reader.readUnsignedShort();
                if (named == 0 && final == 1) return;
                const auto open = folder.transactions.find(resolve(folder, connection, named));
                if (open == folder.transactions.end()) throw Refusal{kInvalidTransaction, ""};
                const Transaction transaction = std::move(open->second);
                folder.transactions.erase(open);
                size_t missing = 0;
                for (const std::string& map : transaction.maps) missing += absent(folder, folder.maps[map]);
                if (missing)
                    throw Refusal{kUnknown, std::to_string(missing) + " chunks of " + transaction.path + "/" +
                                                transaction.name + " never arrived"};
                folder.files[{transaction.path, transaction.name}].push_back(
                    {transaction.attributes, transaction.maps, folder.current, transaction.gvsn});
                return;
            }
            case 252: {
                const std::string device = reader.readTag(226, false);
                const long long version = number(reader.readTag(219, false));
                mUploadFailures[{device, version}] = static_cast<int>(reader.readUnsignedInt());
                return;
            }
            case 170:
            case 180:
                list(msgType, reader, reply);
                return;
            case 135: {
                Folder& folder = folderOf(reader);
                const std::string path = reader.readTag(201, false);
                const std::string name = reader.readTag(200, false);
                const long long snapshot = snapshotNumber(reader.readTag(202, false));
                const auto file = folder.files.find({path, name});
                const Version* version = file == folder.files.end() ? nullptr : versionIn(file->second, snapshot);
                if (!version) throw Refusal{kUnknown, "No such file"};
                std::unique_ptr<TLVOutputStream> entries = reply.writeTagStream(228, false);
                for (const std::string& map : version->maps) {
                    entries->writeTag(229, map);
                    entries->writeTag(230, "true");
                    entries->writeTag(231, std::to_string(covered(folder.maps[map])));
                }
                entries->close();
                return;
            }
            case 40: {
                Folder& folder = folderOf(reader);
                const int blockType = reader.readUnsignedShort();
                const std::string name = readRest(reader);
                const Folder::Named& store = blockType == 1 ? folder.maps : folder.blocks;
                const auto found = store.find(name);
                if (found == store.end()) throw Refusal{kUnknown, blockType == 1 ? "No such map file" : "No such block"};
                reply.write(const_cast<char*>(found->second.data()), static_cast<int>(found->second.size()));
                return;
            }
            default:
                throw Refusal{kUnknown, "Unknown message type " + std::to_string(msgType)};
        }
    }

    // One part's map file as a chunk list carries it, its digest checked.
    struct ChunkList {
        int tx = 0;
        std::string mapName;
        std::string records;
    };
    ChunkList readChunkList(TLVInputStream& reader, const Folder& folder) {
        if (&folderOf(reader) != &folder) throw Refusal{kUnknown, "bad request"};
        ChunkList part;
        part.tx = reader.readUnsignedShort();
        reader.readUnsignedShort();
        part.mapName = reader.readTag(201, false);
        part.records = reader.readTag(204, false);
        if (md5(part.records) != readBytes(reader, kDigest) || part.records.size() % kRecord != 0)
            throw Refusal{kUnknown, "Chunk list digest mismatch"};
        return part;
    }

    // Stores a part's map file under the open transaction tx and answers
    // its missing chunks as first index and count.
    static void addPart(Folder& folder, int tx, ChunkList part, TLVOutputStream& reply) {
        const auto open = folder.transactions.find(tx);
        if (open == folder.transactions.end()) throw Refusal{kInvalidTransaction, ""};
        open->second.maps.push_back(part.mapName);
        const std::string& records = part.records;
        std::vector<std::pair<int, int>> ranges;
        for (size_t index = 0; index < records.size() / kRecord; ++index) {
            if (folder.blocks.count(std::string_view(records).substr(index * kRecord, kChunkId))) continue;
            if (!ranges.empty() && ranges.back().first + ranges.back().second == static_cast<int>(index))
                ++ranges.back().second;
            else
                ranges.emplace_back(static_cast<int>(index), 1);
        }
        for (const auto& range : ranges) {
            TLVOutputStream::writeInt(range.first, &reply);
            TLVOutputStream::writeShort(range.second, &reply);
        }
        folder.maps[part.mapName] = std::move(part.records);
    }

    // 170 names folders and files, 180 one folder: the files the snapshot
    // holds there, as a gzip list of records.
    void list(int msgType, TLVInputStream& reader, TLVOutputStream& reply) {
        Folder& folder = folderOf(reader);
        std::vector<std::string> folders, files;
        if (msgType == 170) {
            for (auto* names : {&folders, &files}) {
                std::unique_ptr<TLVInputStream> child = reader.readMsg(false);
                const int wanted = names == &folders ? 201 : 200;
                for (int type = 0;;) {
                    std::unique_ptr<TLVInputStream> tag = child->readMsg(&type, false);
                    if (type != wanted) break;
                    names->push_back(readRest(*tag));
                }
            }
        } else {
            folders.push_back(reader.readTag(201, false));
        }
        const long long snapshot = snapshotNumber(reader.readTag(202, false));
        const bool recursive = reader.readUnsignedShort() != 0;
        std::unique_ptr<TLVOutputStream> records;
        for (const auto& file : folder.files) {
            const Version* version = versionIn(file.second, snapshot);
            if (!version || !selected(file.first.first, file.first.second, folders, files, recursive)) continue;
            if (!records) records = reply.writeTagStream(216, true);
            std::unique_ptr<TLVOutputStream> record = records->writeTagStream(204, false);
            record->writeTag(201, file.first.first);
            record->writeTag(200, file.first.second);
            record->writeTag(203, metadataMd5(version->attributes));
            record->writeTag(212, version->attributes);
            record->close();
        }
        if (records) records->close();
    }

    std::mutex mLock;
    std::condition_variable mEnded;
    int mEnds = 0;
    long long mNextSnapshot = 1;
    int mNextTransaction = 1;
    std::map<uint32_t, Folder> mFolders;
    std::map<Gvsn, int> mUploadFailures;
};

}  // namespace portalfront

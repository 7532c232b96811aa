#pragma once
// The transfer benchmarks' in-process TLS peer: a portal on a thread of this
// process that answers, over loopback TLS, the transfer messages of a backup
// upload (65, 60, 30, 70 and 250) and of a restore (135 and 40) from a store
// in memory, so that the benchmarks can measure the agent's side without the
// Python test portal bounding the rate. It serves one connection; what it
// cannot serve is answered with an empty message of the request's type, and
// the agent then fails the file. Create it before the agent's side is pinned
// to a core, so that its thread keeps every core.
#include "bench/PortalFrames.h"
#include "common/BufferInputStream.h"
#include "common/Exception.h"
#include "common/OutputStream.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SocketHelpers.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace transferbench {

class InProcessPortal {
public:
    InProcessPortal() : mServer(credentials().context.getCtx(), [this](SSL* ssl) { serve(ssl); }) {}
    InProcessPortal(const InProcessPortal&) = delete;
    InProcessPortal& operator=(const InProcessPortal&) = delete;

    int port() const { return mServer.port(); }
    std::string caFile() const { return credentials().certificates.crt("ca"); }

private:
    static constexpr size_t kRecord = 23;
    static constexpr size_t kChunkId = 20;

    // A certificate for "portal.test" under a test authority, made once.
    struct Credentials {
        TempDir folder;
        TestCertificates certificates{folder.path()};
        SSLCtx context{eSSLv23ServerMethod};
        Credentials() {
            TestCertificates::Server server;
            server.name = "portal";
            server.subject = "/CN=portal.test";
            server.altNames = "DNS:portal.test";
            certificates.makeServer(server);
            context.loadServerPEMCertificate(certificates.pem("portal").c_str());
        }
    };
    static Credentials& credentials() {
        static Credentials made;
        return made;
    }

    struct Transaction {
        std::string path;
        std::string name;
        std::vector<std::string> maps;
    };
    struct Folder {
        std::map<std::string, std::string> blocks;  // chunk id -> payload as sent
        std::map<std::string, std::string> maps;    // map-file name -> records
        std::map<std::pair<std::string, std::string>, std::vector<std::string>> files;  // last version's maps
        std::map<int, Transaction> transactions;
        // Until a 65's reply arrives the agent names its transaction by the
        // 65's sequence number.
        std::map<int, int> aliases;
    };

    class StringOutput : public OutputStream {
    public:
        void write(char* data, int length) override { bytes.append(data, static_cast<size_t>(length)); }
        void close() override {}
        std::string bytes;
    };

    void serve(SSL* ssl) {
        // Small replies go at once, as from a portal that answers each request.
        SetSocketNoDelayMode(SSL_get_fd(ssl), 1);
        SSLInputStream in(ssl);
        SSLOutputStream out(ssl);
        std::map<int, std::string> requests;
        std::vector<char> body(portalframes::kMaxFrame);
        try {
            portalframes::Frame frame;
            while (portalframes::readFrame(in, frame, body)) {
                if (frame.type != portalframes::kRequestData) continue;
                if (frame.length > 0) {
                    requests[frame.seq].append(body.data(), static_cast<size_t>(frame.length));
                    continue;
                }
                const std::string reply = answer(frame.seq, requests[frame.seq]);
                requests.erase(frame.seq);
                portalframes::putReply(out, frame.seq, reply);
            }
        } catch (const Exception&) {
            // The agent went away.
        }
    }

    // The encoded reply message to one encoded request.
    std::string answer(int seq, std::string& request) {
        ExternBufferInputStream source(&request[0], static_cast<int>(request.size()));
        TLVInputStream reader(seq, &source, false);
        const int msgType = reader.getType();
        StringOutput sink;
        TLVOutputStream reply(msgType, seq, &sink, false);
        try {
            serveMessage(msgType, seq, reader, reply);
        } catch (const Exception&) {
            // A request this peer cannot read gets the empty answer.
        }
        reply.close();
        return std::move(sink.bytes);
    }

    static std::string readBytes(TLVInputStream& reader, int length) {
        std::string out(static_cast<size_t>(length), '\0');
        portalframes::readExactly(reader, &out[0], length);
        return out;
    }

    static std::string readRest(TLVInputStream& reader) {
        std::string out;
        char piece[16384];
        for (int n; (n = reader.read(piece, sizeof piece)) > 0;) out.append(piece, static_cast<size_t>(n));
        return out;
    }

    int resolve(Folder& folder, int tx) const {
        const auto alias = folder.aliases.find(tx);
        return alias != folder.aliases.end() && folder.transactions.count(alias->second) ? alias->second : tx;
    }

    void serveMessage(int msgType, int seq, TLVInputStream& reader, TLVOutputStream& reply) {
        switch (msgType) {
            case 65: {
                Folder& folder = mFolders[reader.readUnsignedInt()];
                Transaction transaction;
                int firstType = 0;
                std::string first = readRest(*reader.readMsg(&firstType, false));
                if (firstType == 225) {
                    reader.readTag(218, false);
                    reader.readTag(226, false);
                    reader.readTag(219, false);
                    first = reader.readTag(201, false);
                }
                transaction.path = first;
                transaction.name = reader.readTag(200, false);
                reader.readTag(212, false);
                const int tx = mNextTransaction++ & 0xFFFF;
                folder.transactions[tx] = transaction;
                folder.aliases[seq] = tx;
                TLVOutputStream::writeShort(tx, &reply);
                chunkList(reader, reply, tx);
                return;
            }
            case 60:
                chunkList(reader, reply, -1);
                return;
            case 30: {
                Folder& folder = mFolders[reader.readUnsignedInt()];
                reader.readUnsignedShort();
                const std::string chunkId = readBytes(reader, kChunkId);
                folder.blocks[chunkId] = reader.readTag(204, false);
                return;
            }
            case 70:
            case 250: {
                Folder& folder = mFolders[reader.readUnsignedInt()];
                const int tx = reader.readUnsignedShort();
                const int final = reader.readUnsignedShort();
                if (tx == 0 && final == 1) return;
                const auto open = folder.transactions.find(resolve(folder, tx));
                if (open == folder.transactions.end()) return;
                folder.files[{open->second.path, open->second.name}] = open->second.maps;
                folder.transactions.erase(open);
                return;
            }
            case 135: {
                Folder& folder = mFolders[reader.readUnsignedInt()];
                const std::string path = reader.readTag(201, false);
                const std::string name = reader.readTag(200, false);
                const auto file = folder.files.find({path, name});
                if (file == folder.files.end()) return;
                std::unique_ptr<TLVOutputStream> list = reply.writeTagStream(228, false);
                for (const std::string& map : file->second) {
                    list->writeTag(229, map);
                    list->writeTag(230, "true");
                    list->writeTag(231, std::to_string(covered(folder.maps[map])));
                }
                list->close();
                return;
            }
            case 40: {
                Folder& folder = mFolders[reader.readUnsignedInt()];
                const int blockType = reader.readUnsignedShort();
                const std::string name = readRest(reader);
                const std::map<std::string, std::string>& store = blockType == 1 ? folder.maps : folder.blocks;
                const auto found = store.find(name);
                if (found != store.end())
                    reply.write(const_cast<char*>(found->second.data()), static_cast<int>(found->second.size()));
                return;
            }
            default:
                return;
        }
    }

    // Stores a part's map file under the transaction (below 0: the one the
    // part names) and answers its missing chunks as ranges of first index
    // and count.
    void chunkList(TLVInputStream& reader, TLVOutputStream& reply, int transaction) {
        Folder& folder = mFolders[reader.readUnsignedInt()];
        const int tx = reader.readUnsignedShort();
        reader.readUnsignedShort();
        const std::string mapName = reader.readTag(201, false);
        std::string records = reader.readTag(204, false);
        const auto open = folder.transactions.find(transaction >= 0 ? transaction : resolve(folder, tx));
        if (open != folder.transactions.end()) open->second.maps.push_back(mapName);
        std::vector<std::pair<int, int>> ranges;
        for (size_t index = 0; index < records.size() / kRecord; ++index) {
            if (folder.blocks.count(records.substr(index * kRecord, kChunkId))) continue;
            if (!ranges.empty() && ranges.back().first + ranges.back().second == static_cast<int>(index))
                ++ranges.back().second;
            else
                ranges.emplace_back(static_cast<int>(index), 1);
        }
        for (const auto& range : ranges) {
            TLVOutputStream::writeInt(range.first, &reply);
            TLVOutputStream::writeShort(range.second, &reply);
        }
        folder.maps[mapName] = std::move(records);
    }

    static long long covered(const std::string& records) {
        long long total = 0;
        for (size_t at = 0; at + kRecord <= records.size(); at += kRecord) {
            const auto* length = reinterpret_cast<const unsigned char*>(records.data() + at + kChunkId);
            total += (length[0] << 16) | (length[1] << 8) | length[2];
        }
        return total;
    }

    std::map<uint32_t, Folder> mFolders;
    int mNextTransaction = 1;
    // Last: its thread serves the connection with the members above.
    TLSTestServer mServer;
};

}  // namespace transferbench

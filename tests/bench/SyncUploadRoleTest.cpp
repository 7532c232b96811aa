// The front's upload role against its store, without an agent: it settles
// the uploads in the order listed and only once the store holds each
// version or a failure report names it, keeps one upload of a file in
// flight, and asks again only once a reply's versions are sent, as the
// Python portal's role does.
#include "bench/CloudStore.h"
#include "bench/EncodedMessage.h"
#include "bench/SyncUploadRole.h"
#include "common/BufferInputStream.h"
#include "fileSync/TLVInputStream.h"
#include "fileSync/TLVOutputStream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

namespace {

using portalfront::CloudStore;
using portalfront::SyncUploadRole;

// The same folder number goes to the role, into the listed section and into the stored messages,
// which is how a listed version and a stored one come to mean the same thing.
constexpr uint32_t kFolder = 31;
const std::string kDevice = "device-a";

// Returns the 16 raw bytes of the digest, not hex text, because the messages carry it in binary.
// The length comes from EVP_Digest, as the buffer is sized for the longest digest.
std::string md5(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// Taking the string by value gives a writable buffer to point write() at, and the caller's string
// stays as it was.
void writeBytes(TLVOutputStream& out, std::string bytes) { out.write(&bytes[0], static_cast<int>(bytes.size())); }

// A listed version: the file's name (in the folder's root) and its GVSN number.
struct Listed {
    std::string name;
    long long version;
    // The default lets {"a", 1} stand for a live file; a deletion has to be asked for with a third
    // value.
    bool deleted = false;
};

// A GetChanges reply listing versions of kDevice in kFolder.
std::string changes(const std::vector<Listed>& listed) {
    return encodedMessage(210, 1, [&](TLVOutputStream& out) {
        // The streams nest as 210 > 234 > 236 > 216, with one 204 record for each listed version.
        // Records keep the order of the vector, and the tests on settling order depend on that.
        std::unique_ptr<TLVOutputStream> folders = out.writeTagStream(234, false);
        std::unique_ptr<TLVOutputStream> section = folders->writeTagStream(236, false);
        section->writeTag(235, std::to_string(kFolder));
        section->writeTagStream(221, false)->close();
        section->writeTagStream(232, false)->close();
        std::unique_ptr<TLVOutputStream> records = section->writeTagStream(216, true);
        for (const Listed& file : listed) {
            std::unique_ptr<TLVOutputStream> record = records->writeTagStream(204, false);
            record->writeTag(201, "");
            record->writeTag(200, file.name);
            record->writeTag(212, "Size=3\n");
            record->writeTag(225, kDevice);
            record->writeTag(218, "1");
            record->writeTag(226, kDevice);
            record->writeTag(219, std::to_string(file.version));
            record->writeTag(220, file.deleted ? "true" : "false");
            // Each record is closed before the next one is opened in the same parent, and the
            // parents are then closed from the inside out.
            record->close();
        }
        records->close();
        section->close();
        folders->close();
    });
}

// The store's side of an upload: the device's transaction of the version
// with its one chunk, committed.
void storeVersion(CloudStore& store, const Listed& file, int seq) {
    // The payload is split into two literals because "\x01abc" would be read as one long hex
    // escape. As written it is four bytes: 1, a, b, c.
    const std::string chunkId(20, 'k'), payload = "\x01" "abc";
    // The explicit length 3 is needed since the literal begins with zero bytes, at which a plain C
    // string would end. The record is 23 bytes: the 20 of the chunk id and these three.
    const std::string records = chunkId + std::string("\x00\x00\x04", 3);
    std::string open = encodedMessage(65, 1, [&](TLVOutputStream& out) {
        TLVOutputStream::writeInt(kFolder, &out);
        out.writeTag(225, kDevice);
        out.writeTag(218, "1");
        out.writeTag(226, kDevice);
        out.writeTag(219, std::to_string(file.version));
        out.writeTag(201, "");
        out.writeTag(200, file.name);
        out.writeTag(212, "Size=3\n");
        TLVOutputStream::writeInt(kFolder, &out);
        TLVOutputStream::writeShort(0, &out);
        TLVOutputStream::writeShort(0, &out);
        // Name and version together keep the ids apart, so versions 1 and 3 of a give "map-a1" and
        // "map-a3".
        out.writeTag(201, "map-" + file.name + std::to_string(file.version));
        out.writeTag(204, records);
        // The digest covers exactly the bytes written under tag 204 just before it, so a change to
        // the records has to reach both.
        writeBytes(out, md5(records));
    });
    std::string put = encodedMessage(30, 1, [&](TLVOutputStream& out) {
        TLVOutputStream::writeInt(kFolder, &out);
        TLVOutputStream::writeShort(0, &out);
        writeBytes(out, chunkId);
        out.writeTag(204, payload);
        writeBytes(out, md5(payload));
    });
    std::string commit = encodedMessage(250, 1, [&](TLVOutputStream& out) {
        TLVOutputStream::writeInt(kFolder, &out);
        // The commit carries the sequence number under which the opening message is sent below,
        // tying the two together.
        TLVOutputStream::writeShort(seq, &out);
        TLVOutputStream::writeShort(0, &out);
    });
    // One version takes three consecutive sequence numbers, for example 10, 11 and 12. Callers
    // therefore space their seq values so that two versions in a test do not overlap.
    store.answer(1, seq, open);
    store.answer(1, seq + 1, put);
    store.answer(1, seq + 2, commit);
}

void reportFailure(CloudStore& store, const Listed& file, int error) {
    std::string report = encodedMessage(252, 1, [&](TLVOutputStream& out) {
        // The report names the version by device and number alone; the file's name is not in it.
        out.writeTag(226, kDevice);
        out.writeTag(219, std::to_string(file.version));
        TLVOutputStream::writeInt(error, &out);
    });
    // 900 lies well away from the numbers the tests pass to storeVersion.
    store.answer(1, 900, report);
}

// One request the role sent: its sequence number, and what a person reads
// of it ("GetChanges", "UploadFile a 1", "FileChangeLog a synced").
struct Sent {
    int seq;
    std::string text;
};

// Splits the bytes into frames of a 6-byte header (type, sequence number, length, two bytes each)
// and a body. Bodies are gathered by sequence number until an empty one ends the message, so
// messages may interleave. Nothing is kept between calls, so a message must end within the same
// bytes to be reported.
std::vector<Sent> sentBy(const std::string& frames) {
    std::map<int, std::string> messages;
    std::vector<Sent> sent;
    for (size_t at = 0; at + 6 <= frames.size();) {
        const int type = TLVInputStream::convertToShort(&frames[at]) & 0xFFFF;
        const int seq = TLVInputStream::convertToShort(&frames[at + 2]) & 0xFFFF;
        // The mask keeps values of 32768 and more positive; a length read as -2 becomes 65534
        // again.
        const size_t length = TLVInputStream::convertToShort(&frames[at + 4]) & 0xFFFF;
        const std::string body = frames.substr(at + 6, length);
        // Moving on before the type is checked lets the continue below skip a foreign frame whole.
        // A body of 10 bytes moves the position by 16.
        at += 6 + length;
        if (type != portalframes::kRequestData) continue;
        if (!body.empty()) {
            messages[seq] += body;
            continue;
        }
        std::string& message = messages[seq];
        ExternBufferInputStream source(&message[0], static_cast<int>(message.size()));
        TLVInputStream in(seq, &source, false);
        std::map<int, std::string> tags;
        // For a GetChanges the type alone is enough, so its contents are not read. Other messages
        // are read tag by tag until the tag comes back as 0.
        if (in.getType() != 210)
            for (int tag = 0;;) {
                std::unique_ptr<TLVInputStream> child = in.readMsg(&tag, false);
                if (tag == 0) break;
                tags[tag] = child->readString(child.get());
            }
        switch (in.getType()) {
            case 210: sent.push_back({seq, "GetChanges"}); break;
            // A tag that was absent yields an empty string here, so the text shows a gap and the
            // comparison in the test fails visibly.
            case 220: sent.push_back({seq, "UploadFile " + tags[200] + " " + tags[219]}); break;
            case 240: sent.push_back({seq, "FileChangeLog " + tags[200] + " " + tags[204]}); break;
            // An unexpected type is reported as well, so that it cannot slip past a test that
            // compares the whole list.
            default: sent.push_back({seq, "type " + std::to_string(in.getType())});
        }
        // Dropping the finished message lets a later one with the same sequence number start
        // empty.
        messages.erase(seq);
    }
    return sent;
}

// Leaves out the sequence numbers, which the role picks itself, so tests compare content and
// order.
std::vector<std::string> texts(const std::vector<Sent>& sent) {
    std::vector<std::string> out;
    for (const Sent& one : sent) out.push_back(one.text);
    return out;
}

class SyncUploadRoleTest : public ::testing::Test {
protected:
    // What the role sends on a pump now.
    std::vector<Sent> pump() {
        std::string frames;
        role.pump(store, frames);
        return sentBy(frames);
    }
    // Answers the GetChanges on seq with the reply's bytes.
    void reply(int seq, const std::string& message) {
        // The first two bytes are 200 with the high byte first. The cast is needed because 200
        // does not fit a signed char.
        const char open[4] = {0, static_cast<char>(200), 0, 0};
        ASSERT_TRUE(role.takeReply(portalframes::kReplyOpen, seq, open, sizeof open));
        ASSERT_TRUE(role.takeReply(portalframes::kReplyData, seq, message.data(), message.size()));
        // An empty data frame ends the reply, the same convention sentBy follows for requests.
        ASSERT_TRUE(role.takeReply(portalframes::kReplyData, seq, nullptr, 0));
    }
    int askedSeq() {
        const std::vector<Sent> sent = pump();
        EXPECT_EQ(texts(sent), std::vector<std::string>{"GetChanges"});
        // A function that returns a value cannot use ASSERT, so a missing request gives -1 instead
        // of reading from an empty vector.
        return sent.empty() ? -1 : sent.back().seq;
    }

    // Every test gets a new fixture object, so store and role start empty and the counts of
    // settled and failed uploads start at 0.
    CloudStore store;
    SyncUploadRole role{{kFolder}};
};

using Texts = std::vector<std::string>;

TEST_F(SyncUploadRoleTest, SettlesInTheOrderListedOnceTheStoreHoldsEachVersion) {
    const Listed a1{"a", 1}, b2{"b", 2}, a3{"a", 3};
    reply(askedSeq(), changes({a1, b2, a3}));
    // A second version of a waits for the first; nothing is settled yet.
    EXPECT_EQ(texts(pump()), (Texts{"UploadFile a 1", "UploadFile b 2"}));
    // b is stored first on purpose: although the store holds it, it has to wait for a, which was
    // listed earlier.
    storeVersion(store, b2, 10);
    EXPECT_EQ(texts(pump()), Texts{}) << "b settled before a, listed before it";
    storeVersion(store, a1, 20);
    // The reply's last version sent, the next GetChanges goes out while it is awaited.
    EXPECT_EQ(texts(pump()),
              (Texts{"FileChangeLog a synced", "FileChangeLog b synced", "UploadFile a 3", "GetChanges"}));
    storeVersion(store, a3, 30);
    EXPECT_EQ(texts(pump()), Texts{"FileChangeLog a synced"});
    EXPECT_EQ(role.settled(), 3);
    EXPECT_EQ(role.failed(), 0);
}

TEST_F(SyncUploadRoleTest, AFailureReportSettlesWithoutAChangeLog) {
    const Listed a1{"a", 1}, b2{"b", 2};
    reply(askedSeq(), changes({a1, b2}));
    // The two versions belong to different files, so both go out at once and the next GetChanges
    // follows in the same pump.
    EXPECT_EQ(texts(pump()), (Texts{"UploadFile a 1", "UploadFile b 2", "GetChanges"}));
    reportFailure(store, a1, 4001);
    storeVersion(store, b2, 10);
    // The failure of a also clears the way for b, which is listed after it.
    EXPECT_EQ(texts(pump()), Texts{"FileChangeLog b synced"});
    EXPECT_EQ(role.settled(), 1);
    EXPECT_EQ(role.failed(), 1);
}

TEST_F(SyncUploadRoleTest, KeepsAWindowOfUploadsAwaitingTheStore) {
    std::vector<Listed> listed;
    // The <= lists one file more than the window holds: f0 to f64, with versions 100 to 164.
    for (size_t i = 0; i <= SyncUploadRole::kWindow; ++i)
        listed.push_back({"f" + std::to_string(i), 100 + static_cast<long long>(i)});
    reply(askedSeq(), changes(listed));
    const std::vector<Sent> first = pump();
    // The full window also holds back the GetChanges, since f64 has not been sent yet.
    ASSERT_EQ(first.size(), SyncUploadRole::kWindow);
    EXPECT_EQ(first.back().text, "UploadFile f63 163");
    // Settling f0 frees one place, which f64 takes; with the last listed version sent, the role
    // asks again.
    storeVersion(store, listed[0], 10);
    EXPECT_EQ(texts(pump()), (Texts{"FileChangeLog f0 synced", "UploadFile f64 164", "GetChanges"}));
}

TEST_F(SyncUploadRoleTest, StopsAtADeletion) {
    reply(askedSeq(), changes({{"a", 1, true}}));
    // Nothing at all is sent, not even another GetChanges; the reason is found in failure().
    EXPECT_EQ(texts(pump()), Texts{});
    EXPECT_NE(role.failure().find("deletion of /a"), std::string::npos) << role.failure();
}

TEST_F(SyncUploadRoleTest, TakesOnlyTheRepliesToItsOwnRequests) {
    const int seq = askedSeq();
    const char open[4] = {0, static_cast<char>(200), 0, 0};
    EXPECT_FALSE(role.takeReply(portalframes::kReplyOpen, seq + 1, open, sizeof open));
    // The right sequence number is not enough: a frame of the request type is refused too.
    EXPECT_FALSE(role.takeReply(portalframes::kRequestData, seq, open, sizeof open));
    // The two refusals leave the request open, so its real reply is still taken.
    EXPECT_TRUE(role.takeReply(portalframes::kReplyOpen, seq, open, sizeof open));
}

}  // namespace

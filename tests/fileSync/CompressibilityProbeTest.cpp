/*
 * Pins the size estimates of CompressibilityProbe, its verdicts, and the gzip members
 * CompressedOutputStream writes for the same inputs. A table built by pinnedCases() holds each
 * input with its expected numbers, and one test runs the table through a single probe and a single
 * stream, forwards and then backwards. A changed estimate shows directly; a changed member shows
 * in its size or MD5. The inputs come from seeded generators, so the pinned values hold only while
 * those generators return the same bytes.
 */
#include "fileSync/CompressibilityProbe.h"
#include "fileSync/CompressedOutputStream.h"
#include "fileSync/MD5Stream.h"

#include "tests/fileSync/StreamTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace filesynctest;

namespace {

// Each line contains the offset at which it starts, so the lines are nearly but not quite equal.
// The last one is cut to give the exact size.
std::string logText(size_t size) {
    std::string text;
    while (text.size() < size) text += "line " + std::to_string(text.size()) + " of a log that repeats itself\n";
    return text.substr(0, size);
}

// Random bytes drawn from `symbols` values starting at `first`: the
// alphabets around 200 symbols sit at the probe's threshold.
std::string alphabet(size_t size, int symbols, int first, unsigned seed) {
    std::string out = randomBytes(size, seed);
    // The remainder favours low symbols when the count does not divide 256: with 200 symbols, the
    // bytes 200 to 255 fold onto the first 56, which then come up about twice as often. The pinned
    // estimates include this skew.
    for (char& c : out) c = static_cast<char>(first + static_cast<unsigned char>(c) % symbols);
    return out;
}

std::string repeatedTo(const std::string& motif, size_t size) {
    std::string out;
    while (out.size() < size) out += motif;
    return out.substr(0, size);
}

// Takes the stream from the caller, so state left by the previous member is part of what is
// tested.
std::string gzipMember(CompressedOutputStream& stream, const std::string& plain) {
    RecordingOutputStream target;
    stream.initializeStream(&target, 0);
    std::string copy = plain;
    stream.write(copy.data(), static_cast<int>(copy.size()));
    stream.close();
    return target.bytes;
}

// Not a CRC-32: the member ends in its data's CRC, which makes a CRC over
// the whole member the same for every stored member of one length.
std::string md5Of(std::string bytes) {
    MD5Stream md5;
    md5.init(nullptr);
    md5.write(bytes.data(), static_cast<int>(bytes.size()));
    md5.close();
    return hex(std::string(reinterpret_cast<const char*>(md5.getDigest()), MD5Stream::kDigestLength));
}

// What the probe answered and the gzip writer wrote for these inputs before
// the probe was made faster: a faster probe must give the same answers, so
// the stored chunks stay byte for byte what they were.
struct Case {
    const char* name;
    std::string plain;
    // Covers at most one sample from the start of the input. The text of 20000 bytes therefore has
    // the same 513 as its first sample.
    long estimate;
    // The verdict is not simply an estimate below the input size. At a full sample 3967 passes and
    // 3996 fails, although both are below 4096, while very short inputs pass even when the
    // estimate is larger, such as 3 for one byte.
    bool worth;
    // Where the verdict is false, the member is stored: 1000 random bytes take 18 for the gzip
    // frame and 5 for one block, so 1023. The 70000 bytes need two blocks and come to 70028.
    size_t memberSize;
    const char* memberMd5;
};

std::vector<Case> pinnedCases() {
    const std::string random = randomBytes(70000, 31);
    const std::string text = logText(20000);
    // Rows are built relative to this size because the verdict rests on the sample alone. Random
    // data with 600 zeros from 6 bytes before its end is stored whole, since the probe sees just
    // six of the zeros.
    const int sample = CompressibilityProbe::kSampleBytes;
    return {
        {"one zero", std::string(1, '\0'), 3, true, 21, "29c738f9425891d9337998f7405533cd"},
        {"four zeros", std::string(4, '\0'), 6, true, 24, "5df1ccd3fabe9d475bb296783348832b"},
        {"five zeros", std::string(5, '\0'), 6, true, 23, "2dc62d6e343ed40930ee1ff7b58d9c7c"},
        {"zeros, the sample", std::string(sample, '\0'), 51, true, 38, "a2b3329fdff3c43765e257534745ed18"},
        {"zeros, two samples", std::string(2 * sample, '\0'), 51, true, 43, "c7e656e04a79cbeb3b5e294ca79823ae"},
        {"abc", "abc", 5, true, 23, "3325b2de7b1e4ae33f7011ce438e8355"},
        {"abc repeated to the sample", repeatedTo("abc", sample), 53, true, 42, "78688a54027a40957ab2335cbf9e34cc"},
        {"abcd repeated, one short of the sample", repeatedTo("abcd", sample - 1), 54, true, 43, "b20b22ffcad85e5ae8b3894d93467f30"},
        {"text, 4 bytes", text.substr(0, 4), 6, true, 24, "118b2451550df2c866b12524f2fee1e2"},
        {"text, 100 bytes", text.substr(0, 100), 51, true, 67, "53ea4728ccc106d0b975974560041d99"},
        {"text, one short of the sample", text.substr(0, sample - 1), 513, true, 391, "ee5debd85c27f8d9e6e3ecf9895d43ba"},
        {"text, the sample", text.substr(0, sample), 513, true, 391, "c97238965b85ac28adfca1e620f4f56b"},
        {"text, one past the sample", text.substr(0, sample + 1), 513, true, 391, "ebbf8260e7848e1f4ac3ff6a2c8612ef"},
        {"text, 20000 bytes", text, 513, true, 1497, "25ee3bb5a251dafbcc58d5451769f8f0"},
        {"random, 1 byte", random.substr(0, 1), 3, true, 21, "7f5823df2440c2216505fa47bb775625"},
        {"random, 4 bytes", random.substr(0, 4), 6, true, 24, "7795be56b3c1c7d7a313f1bc23bc73ac"},
        {"random, 5 bytes", random.substr(0, 5), 7, true, 25, "45cc4252bfb6b3a512de19cf82f0022c"},
        {"random, 1000 bytes", random.substr(0, 1000), 1042, false, 1023, "75eae1e11cc47fdaa4f2696075b3325e"},
        {"random, one short of the sample", random.substr(0, sample - 1), 4136, false, 4118, "de92a00299b4f91e0288146b51988d6a"},
        {"random, the sample", random.substr(0, sample), 4137, false, 4119, "8b167a8b7ce54f2d716f1622d7aee632"},
        {"random, one past the sample", random.substr(0, sample + 1), 4137, false, 4120, "c5f35d4ef945b107670d9744c06e5af6"},
        {"random, 70000 bytes", random, 4137, false, 70028, "23f3071e3fc8ad65a35a35890e441d62"},
        {"16 symbols", alphabet(sample, 16, 'a', 41), 2179, true, 2350, "cb26f17ccf10a542a08054805770f702"},
        {"16 high symbols", alphabet(sample, 16, 200, 42), 2193, true, 2356, "af442426649ff0424f33dbad8ceb4ad6"},
        {"64 symbols", alphabet(sample, 64, 32, 43), 3132, true, 3126, "ac1951d3b6aa944dd41633c5d7c52949"},
        {"128 symbols", alphabet(sample, 128, 0, 44), 3637, true, 3635, "f236aa7adfe7d46096435ba6fc10b08d"},
        {"180 symbols", alphabet(sample, 180, 0, 45), 3847, true, 3851, "e9262cdb8bd0ba251fb7260021f8228d"},
        {"190 symbols", alphabet(sample, 190, 0, 46), 3874, true, 3883, "381aac3b2ee14dec8c8c0eb56470725b"},
        {"195 symbols", alphabet(sample, 195, 0, 47), 3896, true, 3910, "58d369ac06949366ecfd603424431e42"},
        {"200 symbols", alphabet(sample, 200, 0, 48), 3918, true, 3929, "abf9d6c4f51b6058a12c71e8aee4df15"},
        {"205 symbols", alphabet(sample, 205, 0, 49), 3935, true, 3943, "9e8be081f72c85304d9ce1797948b698"},
        {"210 symbols", alphabet(sample, 210, 0, 50), 3958, true, 3973, "5e27d9046f2f0295f471453ecc9cd06d"},
        {"215 symbols", alphabet(sample, 215, 0, 53), 3967, true, 3989, "c865b73e18e13cebeaa5ea96bc9f6629"},
        {"220 symbols", alphabet(sample, 220, 0, 54), 3996, false, 4119, "5a7af9ab203e6bc100b4752b6669431d"},
        {"230 symbols", alphabet(sample, 230, 0, 51), 4035, false, 4119, "6da96a939e5848050926479818b50d64"},
        {"200 symbols, 1500 bytes", alphabet(1500, 200, 0, 52), 1463, false, 1523, "fd654079626b1ae7e9115acd490a66ac"},
        {"text then random", text.substr(0, 2048) + random.substr(0, 2048), 2387, true, 2392, "e7ea115ac26a68212a25448b808be536"},
        {"random then text", random.substr(0, 2048) + text.substr(0, 2048), 2387, true, 2390, "028855141bff174cac6e8632db206e44"},
        {"random with zeros at the sample's end", random.substr(0, sample - 6) + std::string(600, '\0'), 4135, false, 4713, "5dc304cfdfc54cafc98f57875612bec7"},
        {"zeros then random", std::string(600, '\0') + random.substr(0, 8000), 3547, true, 8068, "d03409fc8d6a5a32931cb79abd8e0a3f"},
        {"a random motif of 300 repeated", repeatedTo(random.substr(100, 300), 9000), 365, true, 425, "c463626b4387fe44d670e45bc68eb49b"},
        {"a random motif of 3000 twice", repeatedTo(random.substr(500, 3000), 6000), 3060, true, 3105, "6f8cc55254ddb87d5fab96e89fc5eb1e"},
        {"random, one repeat per 64 bytes", [&] {
             std::string s = random.substr(0, sample);
             // Copies 8 bytes from 40 bytes back at every 64th position, so bytes 24 to 31
             // reappear at 64. The sparse short matches bring the estimate down from 4137 to 3822,
             // enough to turn the verdict.
             for (int i = 64; i + 8 <= sample; i += 64) std::copy_n(s.begin() + i - 40, 8, s.begin() + i);
             return s;
         }(), 3822, true, 3755, "295200a0d8896527f26ee667888e70d2"},
    };
}

}  // namespace

TEST(CompressibilityProbeTest, AnswersAndWritesWhatItDidBefore) {
    std::vector<Case> cases = pinnedCases();
    CompressibilityProbe probe;
    CompressedOutputStream stream;
    // Forwards and back through one probe and one stream: nothing left from
    // one chunk may change the next one's answer.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Case& c : cases) {
            // The estimate is asked for the sample only, while worthDeflating below gets the whole
            // input and has to limit itself.
            const int sample = std::min<int>(static_cast<int>(c.plain.size()), CompressibilityProbe::kSampleBytes);
            EXPECT_EQ(probe.estimatedDeflatedSize(reinterpret_cast<const unsigned char*>(c.plain.data()), sample),
                      c.estimate)
                << c.name;
            EXPECT_EQ(probe.worthDeflating(c.plain.data(), static_cast<int>(c.plain.size())), c.worth) << c.name;
            const std::string member = gzipMember(stream, c.plain);
            EXPECT_EQ(member.size(), c.memberSize) << c.name;
            EXPECT_EQ(md5Of(member), c.memberMd5) << c.name;
        }
        // In the second pass each input follows a different neighbour, so state that happened to
        // be harmless in one order is exposed in the other.
        std::reverse(cases.begin(), cases.end());
    }
}

TEST(CompressibilityProbeTest, NothingIsWorthDeflating) {
    CompressibilityProbe probe;
    // With nothing to judge the answer is to deflate, and a null pointer with a negative length
    // must be answered without reading through it.
    EXPECT_TRUE(probe.worthDeflating("", 0));
    EXPECT_TRUE(probe.worthDeflating(nullptr, -1));
}

/*
 * Exercises a buffer whose data lies between a head and a tail offset, and a list that owns such
 * buffers. Room in front of the data lets push add a header without moving the payload, put
 * extends the data at the back, and pull drops bytes from the front. A move outside the limits
 * costs the buffer its storage and leaves it unusable.
 */
#include "common/SkbList.h"
#include "common/uskb.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {
enum class Op { Push, Pull, Put };

// One move and the state expected after it. Both offsets count from the start of the buffer; they
// are 0 after a failed move.
struct Step {
    Op op;
    int n;
    bool ok;
    int head;  // expected after the step
    int tail;
};
}  // namespace

TEST(uskbTest, FreshBufferHasAllHeadroomInFront) {
    uskb* skb = uskb::alloc_uskb(10, 16);
    ASSERT_NE(nullptr, skb);
    // 10 bytes for data plus 16 of headroom; head and tail both start at 16.
    EXPECT_EQ(26, skb->getCapacity());
    EXPECT_EQ(skb->getBuffer() + 16, skb->data());
    EXPECT_EQ(0, skb->length());
    delete skb;
}

TEST(uskbTest, MovesKeepTheInvariantOrEmptyTheBuffer) {
    // In the second case, put 10 moves the tail from 16 to 26, the full capacity, and push 6 moves
    // the head from 16 to 10. Push 11 would then need a head of -1, so it fails.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"put then push within room", {{Op::Put, 10, true, 16, 26}, {Op::Push, 6, true, 10, 26}}},
        {"push past the start fails",
         {{Op::Put, 10, true, 16, 26}, {Op::Push, 6, true, 10, 26}, {Op::Push, 11, false, 0, 0}}},
        {"pull of exactly the data leaves it usable",
         {{Op::Put, 4, true, 16, 20}, {Op::Pull, 4, true, 20, 20}, {Op::Put, 2, true, 20, 22}}},
        {"pull one byte more than the data fails", {{Op::Put, 4, true, 16, 20}, {Op::Pull, 5, false, 0, 0}}},
        {"put past the capacity fails", {{Op::Put, 11, false, 0, 0}}},
        {"negative put below head fails", {{Op::Put, -1, false, 0, 0}}},
        {"push of all headroom", {{Op::Push, 16, true, 0, 16}}},
        {"a failed buffer stays unusable", {{Op::Put, 11, false, 0, 0}, {Op::Put, 0, false, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uskb skb(10, 16);
        for (const Step& s : c.steps) {
            char* result = nullptr;
            switch (s.op) {
            case Op::Push: result = skb.push(s.n); break;
            case Op::Pull: result = skb.pull(s.n); break;
            // The result of put is not used; data() shows the outcome instead, being null once the
            // storage is gone.
            case Op::Put: skb.put(s.n); result = skb.data(); break;
            }
            EXPECT_EQ(s.ok, result != nullptr);
            EXPECT_EQ(s.head, skb.getHead());
            EXPECT_EQ(s.tail, skb.getTail());
            if (s.ok) {
                EXPECT_EQ(skb.getBuffer() + s.head, result);
            } else {
                EXPECT_EQ(nullptr, skb.getBuffer());
                EXPECT_EQ(0, skb.getCapacity());
            }
        }
    }
}

TEST(uskbTest, PrependedHeaderSitsRightBeforeThePayload) {
    uskb skb(5, 16);
    memcpy(skb.data(), "hello", 5);
    skb.put(5);
    char* header = skb.push(3);
    ASSERT_NE(nullptr, header);
    memcpy(header, "HDR", 3);
    EXPECT_EQ(std::string("HDRhello"), std::string(skb.data(), static_cast<size_t>(skb.length())));
    // Pulling the three header bytes again leads back to the payload, which has not moved.
    EXPECT_EQ(std::string("hello"), std::string(skb.pull(3), 5));
}

TEST(uskbTest, IllegalMoveLogsTheAssertion) {
    testing::internal::CaptureStderr();
    // Without headroom, even a push of one byte is illegal.
    uskb skb(1, 0);
    EXPECT_EQ(nullptr, skb.push(1));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("\"is_legal\" failed")) << log;
    EXPECT_NE(std::string::npos, log.find("push")) << log;
}

TEST(uskbTest, AllocationFailureGivesNothing) {
    // A constructor cannot return a failure, so the object exists without data, whereas alloc_uskb
    // gives null.
    uskb skb(-1, 0);
    EXPECT_EQ(nullptr, skb.data());
    EXPECT_EQ(nullptr, uskb::alloc_uskb(-5, 0));
}

TEST(SkbListTest, KeepsOrderAndFreesWhatIsLeft) {
    SkbList list;
    uskb* a = uskb::alloc_uskb(1, 0);
    uskb* b = uskb::alloc_uskb(2, 0);
    list.push_back(a);
    list.push_back(b);
    list.push_back(uskb::alloc_uskb(3, 0));
    EXPECT_EQ(3, list.size());
    uskb* first = list.pop_front();
    EXPECT_EQ(a, first);
    // A popped buffer belongs to the caller, and the list no longer frees it.
    delete first;
    list.clear();  // frees b and the third (checked by the sanitizer build)
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(nullptr, list.pop_front());
    list.push_back(uskb::alloc_uskb(4, 0));  // freed by the destructor
}

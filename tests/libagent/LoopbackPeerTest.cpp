// Whose loopback TCP peer is at the other end, as the kernel tells it: the
// owner of a live peer socket, and nobody for a peer no process holds any
// more (the kernel lists such sockets as root's).
#include "libagent/LoopbackPeer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives each test a listening socket on the loopback address, plus helpers that make the two ends
// of a connection to it.
class LoopbackPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mListener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(mListener, 0);
        mAddress.sin_family = AF_INET;
        mAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, bind(mListener, reinterpret_cast<sockaddr*>(&mAddress), sizeof mAddress));
        // The bind left the port at 0, so the kernel picked one; reading it back into mAddress
        // gives the clients something to connect to.
        socklen_t length = sizeof mAddress;
        ASSERT_EQ(0, getsockname(mListener, reinterpret_cast<sockaddr*>(&mAddress), &length));
        ASSERT_EQ(0, listen(mListener, 8));
    }
    void TearDown() override { close(mListener); }

    // A connected client socket that the kernel records as the user's.
    int connectAs(uid_t owner) {
        // Linux stamps a new socket with the file-system uid, so switching that uid around
        // socket() is enough, and it can be restored before connecting. setfsuid returns the
        // previous uid. Taking on a foreign uid needs privilege.
        const int before = setfsuid(owner);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        setfsuid(static_cast<uid_t>(before));
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&mAddress), sizeof mAddress));
        return fd;
    }
    int acceptOne() { return accept(mListener, nullptr, nullptr); }

    int mListener = -1;
    sockaddr_in mAddress{};
};

TEST_F(LoopbackPeerTest, TheOwnerOfALivePeerIsTold) {
    for (uid_t owner : {static_cast<uid_t>(0), static_cast<uid_t>(4321)}) {
        SCOPED_TRACE(owner);
        const int client = connectAs(owner);
        const int served = acceptOne();
        // Neither of the two owners, so a uid that was not written cannot pass for an answer.
        uid_t uid = 99;
        EXPECT_EQ(0, getLoopbackPeerUid(served, uid));
        EXPECT_EQ(owner, uid);
        EXPECT_EQ("uid " + std::to_string(owner), getTcpPeerIdentity(served).str());
        close(served);
        close(client);
    }
}

TEST_F(LoopbackPeerTest, APeerThatClosedIsNobodyNotRoot) {
    for (uid_t owner : {static_cast<uid_t>(0), static_cast<uid_t>(4321)}) {
        SCOPED_TRACE(owner);
        const int client = connectAs(owner);
        const int served = acceptOne();
        // The client closes before the question is asked. Even for owner 0 the answer must be
        // failure, with uid left at 99, or an orphaned socket would pass for root's.
        close(client);
        uid_t uid = 99;
        EXPECT_EQ(-1, getLoopbackPeerUid(served, uid));
        EXPECT_EQ(99u, uid);
        const PeerIdentity identity = getTcpPeerIdentity(served);
        EXPECT_FALSE(identity.isKnown()) << identity.str();
        EXPECT_FALSE(identity.sameAs(PeerIdentity())) << "nobody matches nobody";
        EXPECT_FALSE(isPeerHeldByThisProcess(served));
        close(served);
    }
}

TEST_F(LoopbackPeerTest, OnlyAPeerOfThisProcessIsItsOwn) {
    const int client = connectAs(geteuid());
    const int served = acceptOne();
    EXPECT_TRUE(isPeerHeldByThisProcess(served));

    int ready[2], release[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(release));
    // The child opens its socket after the fork, so the parent holds no copy of it, though both
    // processes run as the same user.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The child must drop its own copy of the write end, or its read on release would never
        // see the end of the pipe.
        close(release[1]);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        char ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&mAddress), sizeof mAddress) == 0;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char done;
        (void)read(release[0], &done, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char ok = 0;
    ASSERT_EQ(1, read(ready[0], &ok, 1));
    ASSERT_EQ(1, ok);
    // The child sent its byte after connecting, so a connection is already waiting here.
    const int other = acceptOne();
    uid_t uid = 99;
    EXPECT_EQ(0, getLoopbackPeerUid(other, uid));
    EXPECT_FALSE(isPeerHeldByThisProcess(other)) << "same user, another process";
    // Closing the last write end ends the child's read. Until then it keeps its socket open, so
    // the peer is alive during the checks above.
    close(release[1]);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], other, served, client}) close(fd);
}

}  // namespace

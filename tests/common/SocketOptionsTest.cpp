/*
 * Switches close-on-exec and non-blocking mode on and off on the ends of a pipe and reads the
 * flags back with fcntl.
 */
#include "common/SocketOptions.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

TEST(SocketOptionsTest, FlagsFollowTheRequest) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(0, SetFDInheritable(fds[0], 0));
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, SetFDInheritable(fds[0], 1));
    EXPECT_FALSE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(0, SetSocketBlockingMode(fds[1], false));
    EXPECT_TRUE(fcntl(fds[1], F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(0, SetSocketBlockingMode(fds[1], true));
    EXPECT_FALSE(fcntl(fds[1], F_GETFL) & O_NONBLOCK);
    close(fds[0]);
    close(fds[1]);

    // The number now refers to no open descriptor, so both helpers must report failure.
    EXPECT_EQ(-1, SetFDInheritable(fds[0], 0));
    EXPECT_EQ(-1, SetSocketBlockingMode(fds[0], false));
}

/*
 * Drives the TLS input and output streams over real loopback connections and checks how bytes are
 * split, counted, timed out and failed. A test builds a Connection, whose server runs the given
 * lambda as the peer, and works its own end through onWorker, because the test thread is
 * registered as the main thread; the one test about that registration reads directly. Promises
 * shared by the two ends fix the order of writes, reads and flushes. The certificates are made
 * once for the suite and must exist before a Connection is built.
 */
#include "common/Exception.h"
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/Threads.h"
#include "tests/support/Eventually.h"
#include "tests/support/TLSTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<TempDir> gDir;
std::unique_ptr<TestCertificates> gCerts;

// Stream calls belong on worker threads, as in the agent.
template <class F>
void onWorker(F work) {
    // An exception that left the thread function would end the process, so it is carried over and
    // rethrown here. The join makes the worker's write to failure visible without a lock. A failed
    // ASSERT inside work leaves only work; the test body goes on.
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// A client session connected to a test server that runs `session`.
struct Connection {
    // Members are destroyed in reverse order: the socket first, then the server, and the contexts
    // they were built from last.
    SSLCtx client{eSSLv23ClientMethod};
    SSLCtx serverCtx{eSSLv23ServerMethod};
    std::unique_ptr<TLSTestServer> server;
    std::unique_ptr<SSLSocket> socket;
    // The server is created before the connect because its port is needed. The address is in
    // network order, the port in host order; the cast keeps its 16 bits, so 40000 passes as
    // -25536.
    explicit Connection(TLSTestServer::Session session) {
        client.loadTrustedCAs(gCerts->crt("ca").c_str());
        serverCtx.loadServerPEMCertificate(gCerts->pem("good").c_str());
        server = std::make_unique<TLSTestServer>(serverCtx.getCtx(), std::move(session));
        socket = std::make_unique<SSLSocket>(&client, -1);
        socket->setHostName("localhost");
        socket->SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(server->port()));
    }
    SSL* ssl() { return socket->getSSL(); }
};

// The server side resets the TCP connection without a TLS close.
void resetConnection(SSL* ssl) {
    // Linger on with a time of zero makes the later close send a reset instead of an orderly end.
    // The reset goes out at that close, not here.
    linger hard{1, 0};
    setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    // Keeps SSL_shutdown from sending a close_notify, which the client would take for a clean end.
    SSL_set_quiet_shutdown(ssl, 1);
}

// 251 is prime, so 251 neighbouring positions give different values before they repeat: 0, 1 and
// 36 give 0, 7 and 1. A lost, doubled or swapped block of 100 or 300 bytes therefore shows.
char pattern(long long i) { return static_cast<char>((i * 7) % 251); }

}  // namespace

class SSLStreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The test thread plays the agent's main loop.
        setMainThread();
        gDir = std::make_unique<TempDir>();
        gCerts = std::make_unique<TestCertificates>(gDir->path());
        TestCertificates::Server good;
        good.name = "good";
        gCerts->makeServer(good);
    }
    static void TearDownTestSuite() {
        // Reverse of the setup: the directory must outlive the object that was given its path.
        gCerts.reset();
        gDir.reset();
    }
};

// 40000 bytes are two pieces of 16384 and a rest of 7232. The rest must stay in the stream until
// flush.
TEST_F(SSLStreamTest, WritesGoOutInFullPiecesAndTheRestOnFlush) {
    std::promise<void> sawTwoPieces;
    std::promise<void> flushed;
    // Filled by the server session; the test reads it and heldBack only after server->wait().
    std::vector<int> reads;
    bool heldBack = false;
    Connection conn([&](SSL* ssl) {
        std::vector<char> buffer(65536);
        int total = 0;
        while (total < 40000) {
            int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) break;
            // SSL_read hands out data of one record at a time, so these sizes show the records the
            // stream sent although the buffer has room for all of them.
            reads.push_back(n);
            total += n;
            // At 32768 bytes the session checks that nothing more has come: no decrypted bytes in
            // the SSL object and none on the socket, which is peeked without waiting. The total
            // only grows, so the promise is set just once.
            if (total == 2 * SSLOutputStream::kBufferSize) {
                char probe;
                heldBack = SSL_pending(ssl) == 0 &&
                           recv(SSL_get_fd(ssl), &probe, 1, MSG_PEEK | MSG_DONTWAIT) == -1 &&
                           errno == EAGAIN;
                sawTwoPieces.set_value();
                flushed.get_future().wait();
            }
        }
    });
    onWorker([&] {
        SSLOutputStream out(conn.ssl());
        std::vector<char> data(40000, 'z');
        out.write(data.data(), static_cast<int>(data.size()));
        // Flushing before the peer has probed could put the last 7232 bytes on the socket and
        // spoil the check.
        sawTwoPieces.get_future().wait();
        // The first piece is published at once, the next only six seconds on.
        EXPECT_EQ(SSLOutputStream::kBufferSize, out.getCounter());
        out.flush();
        flushed.set_value();
        out.flush();  // nothing left: sends nothing
    });
    conn.server->wait();
    EXPECT_EQ((std::vector<int>{16384, 16384, 7232}), reads);
    EXPECT_TRUE(heldBack);
}

TEST_F(SSLStreamTest, ReadCountsAndSeesTheCleanEnd) {
    Connection conn([](SSL* ssl) {
        char data[1000];
        for (int i = 0; i < 1000; ++i) data[i] = pattern(i);
        SSL_write(ssl, data, sizeof data);
    });
    onWorker([&] {
        SSLInputStream in(conn.ssl());
        std::vector<char> got;
        char buffer[300];
        int n;
        // 1000 bytes through a 300-byte buffer take at least four reads, so what a read leaves
        // over must come with the next.
        while ((n = in.read(buffer, sizeof buffer)) > 0) {
            if (got.empty()) {
                EXPECT_EQ(n, in.getCounter());
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        EXPECT_EQ(0, n);
        // The clean end is told by the 0 from read; eof() is still false after it, so a loop
        // cannot rely on eof() to stop.
        EXPECT_FALSE(in.eof());
        ASSERT_EQ(1000u, got.size());
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(pattern(i), got[i]) << i;
    });
}

TEST_F(SSLStreamTest, RecordsAlreadyReadFromTheSocketAreReturnedWithoutWaiting) {
    constexpr int kRecords = 3;
    constexpr int kRecordBytes = 100;
    std::promise<void> written;
    std::promise<void> allRead;
    Connection conn([&](SSL* ssl) {
        char data[kRecordBytes];
        for (int record = 0; record < kRecords; ++record) {
            for (int i = 0; i < kRecordBytes; ++i) data[i] = pattern(record * kRecordBytes + i);
            SSL_write(ssl, data, sizeof data);
        }
        written.set_value();
        // Silent from here on: a read that waits on the socket times out.
        allRead.get_future().wait();
    });
    // Lets the session finish also when an ASSERT returns early. It is declared after conn, so it
    // is destroyed first, before the connection is torn down.
    struct Release {
        std::promise<void>& done;
        ~Release() { done.set_value(); }
    } release{allRead};
    // The records are in the socket before the first read, so that the
    // first read can take them all out of it.
    written.get_future().wait();
    // A finished SSL_write says only that the server's socket took the bytes, so the client's
    // queue is polled until it holds at least 300.
    const int fd = SSL_get_fd(conn.ssl());
    ASSERT_TRUE(agenttest::eventually([&] {
        int queued = 0;
        return ioctl(fd, FIONREAD, &queued) == 0 && queued >= kRecords * kRecordBytes;
    }));
    onWorker([&] {
        // With this limit a read that goes back to the silent socket throws TimeoutIOException,
        // which onWorker hands on to the test.
        SSLInputStream in(conn.ssl(), 10);
        std::vector<char> got;
        char buffer[kRecords * kRecordBytes];
        while (got.size() < sizeof buffer) {
            const int n = in.read(buffer, sizeof buffer);
            ASSERT_GT(n, 0);
            got.insert(got.end(), buffer, buffer + n);
        }
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(pattern(static_cast<long long>(i)), got[i]) << i;
    });
}

// Reads of a frame header's size and of a record's size or more, mixed,
// across records the peer wrote one by one: every byte arrives once and in
// order, whatever part of a record the stream holds when the next read
// comes, and the clean end follows the last byte.
TEST_F(SSLStreamTest, MixedReadSizesGetEveryByteOnceInOrder) {
    const std::vector<int> records = {100, SSLInputStream::kBufferSize, 5000, 3, SSLInputStream::kBufferSize, 1};
    long long total = 0;
    for (int r : records) total += r;
    // The sizes of a set are used in turn: {1, 6, 300} asks for 1, 6, 300, 1 and so on. The sets
    // go below, up to and beyond the stream's own buffer size.
    const std::vector<std::vector<int>> patterns = {
        {6},
        {1, 6, 300},
        {SSLInputStream::kBufferSize},
        {6, SSLInputStream::kBufferSize + 500, 7},
        {SSLInputStream::kBufferSize - 1, 2},
    };
    for (const auto& sizes : patterns) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        Connection conn([&](SSL* ssl) {
            long long at = 0;
            for (int r : records) {
                std::vector<char> data(static_cast<size_t>(r));
                // The position runs on across records, so a record dropped or sent twice shifts
                // the pattern.
                for (char& c : data) c = pattern(at++);
                SSL_write(ssl, data.data(), r);
            }
        });
        onWorker([&] {
            SSLInputStream in(conn.ssl());
            std::vector<char> got;
            // Must hold the largest request above, kBufferSize + 500.
            std::vector<char> buffer(SSLInputStream::kBufferSize * 2);
            int n = 0;
            for (size_t i = 0;; ++i) {
                const int want = sizes[i % sizes.size()];
                n = in.read(buffer.data(), want);
                ASSERT_LE(n, want);
                // A negative result ends the loop too; the check for 0 below tells it from the
                // clean end.
                if (n <= 0) break;
                got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            }
            EXPECT_EQ(0, n);
            ASSERT_EQ(static_cast<size_t>(total), got.size());
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(pattern(static_cast<long long>(i)), got[i]) << i;
        });
    }
}

TEST_F(SSLStreamTest, SilentPeerTimesOut) {
    std::promise<void> done;
    // The session never writes, so only the time limit can end the client's read.
    Connection conn([&](SSL*) { done.get_future().wait(); });
    onWorker([&] {
        SSLInputStream in(conn.ssl(), 1);
        char buffer[16];
        try {
            in.read(buffer, sizeof buffer);
            ADD_FAILURE() << "read returned";
        } catch (const TimeoutIOException& e) {
            EXPECT_EQ("Connection failure - SSL timeout", e.getMessage());
        }
    });
    done.set_value();
}

TEST_F(SSLStreamTest, ResetConnectionFailsReadsAndWrites) {
    Connection reader([](SSL* ssl) { resetConnection(ssl); });
    // Waiting for the server to finish puts the reset ahead of the read.
    reader.server->wait();
    onWorker([&] {
        SSLInputStream in(reader.ssl());
        char buffer[16];
        try {
            in.read(buffer, sizeof buffer);
            ADD_FAILURE() << "read returned";
        } catch (const IOException& e) {
            // The message carries the errno as a number, 104 for ECONNRESET on Linux.
            EXPECT_EQ("Connection failure - SSL_ERROR_SYSCALL error = " + std::to_string(ECONNRESET),
                      e.getMessage());
        }
    });

    // A new connection, so that the write meets a reset no read has reported yet.
    Connection writer([](SSL* ssl) { resetConnection(ssl); });
    writer.server->wait();
    onWorker([&] {
        SSLOutputStream out(writer.ssl());
        std::vector<char> data(SSLOutputStream::kBufferSize, 'w');
        testing::internal::CaptureStderr();
        try {
            // Full pieces are sent rather than held back. The first may still be accepted, so up
            // to 64 of them, 1 MiB, are tried before the test gives up.
            for (int i = 0; i < 64; ++i) out.write(data.data(), static_cast<int>(data.size()));
            ADD_FAILURE() << "writes to a reset connection went through";
        } catch (const IOException& e) {
            EXPECT_EQ("Connection failure", e.getMessage());
        }
        std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, trace.find("Failed writing")) << trace;
    });
}

TEST_F(SSLStreamTest, MainThreadUseIsReported) {
    Connection conn([](SSL* ssl) { SSL_write(ssl, "x", 1); });
    // Used on the test thread on purpose. The read still delivers its byte; the misuse is only
    // reported on stderr.
    SSLInputStream in(conn.ssl());
    char c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, in.read(&c, 1));
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              trace.find("Assertion: \"!isMainThread()\" failed, in common/SSLInputStream:"))
        << trace;
}

TEST_F(SSLStreamTest, HundredMegabytesEachWayAtOnce) {
    constexpr long long kTotal = 100LL * 1024 * 1024;
    // Both ends run this same function, each with one thread reading and one writing on a single
    // SSL object.
    auto pump = [](SSL* ssl) {
        SSLInputStream in(ssl);
        SSLOutputStream out(ssl);
        long long received = 0;
        bool intact = true;
        std::thread reader([&] {
            std::vector<char> buffer(50000);
            int n;
            // The reader stops at the total instead of waiting for the end of the stream, since
            // the peer closes only after its own pump has returned. After a mismatch the bytes are
            // still counted, so the peer's writes do not stall.
            while (received < kTotal && (n = in.read(buffer.data(), (int)buffer.size())) > 0) {
                for (int i = 0; i < n && intact; ++i) intact = buffer[i] == pattern(received + i);
                received += n;
            }
        });
        std::vector<char> chunk(10240);  // divides the total: nothing left unread
        for (long long sent = 0; sent < kTotal; sent += static_cast<long long>(chunk.size())) {
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(sent + (long long)i);
            out.write(chunk.data(), static_cast<int>(chunk.size()));
        }
        out.flush();
        // received and intact belong to the reader thread until this join.
        reader.join();
        EXPECT_EQ(kTotal, received);
        EXPECT_TRUE(intact);
    };
    Connection conn(pump);
    onWorker([&] { pump(conn.ssl()); });
    EXPECT_TRUE(conn.server->wait());
}

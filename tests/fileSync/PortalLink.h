#pragma once
// One TLS transfer connection to the test portal with its dispatcher and a
// CloudFS client on it, for the tests and the driver program. Closed in the
// destructor.
#include "common/SSLCtx.h"
#include "common/SSLInputStream.h"
#include "common/SSLOutputStream.h"
#include "common/SSLSocket.h"
#include "common/SocketHelpers.h"
#include "fileSync/CloudFS.h"
#include "fileSync/DispatcherCallback.h"
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/SSLEncryptHandler.h"
#include "fileSync/SyncDispatcher.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

class PortalLink {
public:
    struct SSLFactory : EncryptHandlerFactory {
        std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
    };

    // The client's chunk request limit: how many chunk gets are out at once.
    static constexpr int kChunkRequestSlots = 10;

    PortalLink(int port, const std::string& caFile, const std::string& version)
        : mContext(eSSLv23ClientMethod), mPort(port) {
        mContext.loadTrustedCAs(caFile.c_str());
        open();
        mClient = std::make_unique<CloudFS>(mDispatcher, CloudFS::kDefaultMaxBufferedRequests, nullptr, &mFactory,
                                           kChunkRequestSlots);
        mClient->setPortalVersion(version);
    }
    ~PortalLink() { close(); }
    PortalLink(const PortalLink&) = delete;
    PortalLink& operator=(const PortalLink&) = delete;

    CloudFS& client() { return *mClient; }
    EncryptHandlerFactory* factory() { return &mFactory; }
    // Cuts the connection under the dispatcher, as a failing network does:
    // its reader ends and later writes fail. Any thread; close() still follows.
    void drop() { shutdown(mSocket->getSocket(), SHUT_RDWR); }
    // The TLS records this end has written on the current connection: every
    // flush of a buffer that holds requests costs one.
    int recordsWritten() const { return mRecordsWritten; }
    // Drops the link: pending and later requests fail.
    void close() {
        if (!mDispatcher) return;
        mClient->unsetSyncDispatcher();
        mDispatcher->aboutToStop();
        // Wakes the reader; the descriptor closes only once it has ended.
        shutdown(mSocket->getSocket(), SHUT_RDWR);
        mDispatcher->stop();
        mSocket->closeSocket();
        mDispatcher->destroy();
        mDispatcher = nullptr;
    }
    // A new connection under the same client, as the agent's connector
    // makes after a lost link.
    void reconnect() {
        close();
        open();
        mClient->setSyncDispatcher(mDispatcher);
    }

private:
    void open() {
        mSocket = std::make_unique<SSLSocket>(&mContext, -1);
        mSocket->setHostName("portal.test");
        mSocket->SSLConnect(htonl(INADDR_LOOPBACK), static_cast<short>(mPort));
        // As the agent's connector sets its transfer connections.
        SetSocketNoDelayMode(mSocket->getSocket(), 1);
        mRecordsWritten = 0;
        SSL_set_msg_callback_arg(mSocket->getSSL(), &mRecordsWritten);
        SSL_set_msg_callback(mSocket->getSSL(), countRecord);
        mIn = std::make_unique<SSLInputStream>(mSocket->getSSL());
        mOut = std::make_unique<SSLOutputStream>(mSocket->getSSL());
        mDispatcher = new SyncDispatcher(nullptr);
        mDispatcher->start(mIn.get(), mOut.get(), &mQuiet);
    }

    // Called by OpenSSL for each record header; 23: application data, the
    // outer type of every record once the handshake is done.
    static void countRecord(int written, int, int contentType, const void* bytes, size_t length, SSL*, void* count) {
        if (written && contentType == SSL3_RT_HEADER && length > 0 && *static_cast<const unsigned char*>(bytes) == 23)
            ++*static_cast<std::atomic<int>*>(count);
    }

    struct Quiet : DispatcherCallback {
        void terminated() override {}
    };

    SSLCtx mContext;
    int mPort;
    std::unique_ptr<SSLSocket> mSocket;
    std::unique_ptr<SSLInputStream> mIn;
    std::unique_ptr<SSLOutputStream> mOut;
    Quiet mQuiet;
    SSLFactory mFactory;
    SyncDispatcher* mDispatcher = nullptr;
    std::unique_ptr<CloudFS> mClient;
    std::atomic<int> mRecordsWritten{0};
};

/*
 * Sends queued frames to the dispatcher from a separate thread, so the main loop does not wait for
 * the connection. write puts frames in without blocking, and writeLoop takes them out until the
 * queue is closed or a send fails. Closing the queue is also how stop and the destructor end the
 * thread.
 */
#include "libcloudBackup/portal/MgmtPDUXmitter.h"

#include "common/AAPITypes.h"
#include "common/Dlog.h"
#include "common/Exception.h"
#include "common/SSLConf.h"
#include "fileSync/SyncDispatcher.h"

#include <memory>

MgmtPDUXmitter::MgmtPDUXmitter(SyncDispatcher* dispatcher) : mQueue(kQueueLimit), mDispatcher(dispatcher), mTxThread(0) {}

MgmtPDUXmitter::~MgmtPDUXmitter() {
    if (mTxThread) {
        // Close first: a writer blocked in read would otherwise not leave its loop.
        mQueue.close();
        CloseThread(mTxThread);
    }
}

void MgmtPDUXmitter::start() {
    // The running writer waits on the queue and cannot be woken without
    // closing it for good: it stays the one writer.
    if (mTxThread) {
        DlogFunc(DLOG_ERROR, "MgmtPDUXmitter::start called when mTxThread is already set\n");
        return;
    }
    mTxThread = BeginThread(&MgmtPDUXmitter::threadFunc, this, 0);
    if (!mTxThread) throw Exception("Failed to create Mgmt transmitter thread");
}

void MgmtPDUXmitter::stop() {
    // The queue stays closed, so a writer started after this would end at its first read.
    mQueue.close();
    if (mTxThread) {
        CloseThread(mTxThread);
        mTxThread = 0;
    }
}

int MgmtPDUXmitter::write(uskb* frame, int& wouldBlock) {
    const int rc = mQueue.write(MsgQueue::NON_BLOCKING, frame);
    wouldBlock = rc == -1 ? 1 : 0;
    return rc;
}

int MgmtPDUXmitter::poll(int& wouldBlock) {
    ZV_ASSERT(0);
    wouldBlock = 0;
    return 1;
}

int MgmtPDUXmitter::getFD() { return mQueue.getWriteFD(); }

void* MgmtPDUXmitter::threadFunc(void* self) {
    try {
        static_cast<MgmtPDUXmitter*>(self)->writeLoop();
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "MgmtPDUXmitter::threadFunc: Uncaught exception %s\n", e.what());
    } catch (...) {
        DlogFunc(DLOG_ERROR, "MgmtPDUXmitter::threadFunc: Uncaught exception of unknown type\n");
    }
    // Runs on the writer thread itself, after either a normal end or a caught exception, because
    // the storage belongs to the thread.
    SSLConf::instance().clearThreadStorage();
    return nullptr;
}

void MgmtPDUXmitter::writeLoop() {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Management PDU Tx task starting\n");
    for (;;) {
        uskb* taken = nullptr;
        if (mQueue.read(MsgQueue::BLOCKING, taken) != 1) break;
        // Owns the frame from here, so it is freed whether it is sent, skipped or fails.
        std::unique_ptr<uskb> frame(taken);
        if (frame->length() < kKolpHdrLen) {
            ZV_ASSERT(frame->length() >= kKolpHdrLen);
            // A frame too short for a header is dropped without ending the writer.
            continue;
        }
        try {
            mDispatcher->sendKOLPData(frame->data(), frame->length());
        } catch (const std::exception& e) {
            DlogFunc(DLOG_DEBUG, "Management PDU Tx send failed: %s\n", e.what());
            break;
        }
    }
    mQueue.close();
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Management PDU Tx task exiting\n");
}

/*
 * Passes frames from the connection's thread to the main loop through one queue, where writing may
 * block but reading does not.
 */
#include "libcloudBackup/portal/MgmtPDURcvr.h"

#include "common/Dlog.h"
#include "common/Exception.h"

#include <memory>

MgmtPDURcvr::MgmtPDURcvr() : mQueue(kQueueLimit) {}

int MgmtPDURcvr::readPDU(uskb*& frame, int& wouldBlock) {
    const int rc = mQueue.read(MsgQueue::NON_BLOCKING, frame);
    wouldBlock = rc == -1 ? 1 : 0;
    return rc;
}

int MgmtPDURcvr::getFD() { return mQueue.getReadFD(); }

void MgmtPDURcvr::handleMsg(uskb* frame) {
    // Frees the frame if the write fails; after success the queue owns it.
    std::unique_ptr<uskb> held(frame);
    if (mQueue.write(MsgQueue::BLOCKING, held.get()) != 1) throw IOException("Management queue has been shut down");
    held.release();
}

void MgmtPDURcvr::terminated() {
    if (gDLevel & DBG_BACKUP) DlogFunc(DLOG_DEBUG, "Management receiver terminating management queue\n");
    mQueue.close();
}

/*
 * Builds streams, framing and request handler over one accepted descriptor, and on destruction
 * drops the handler first, then the session it owns.
 */
#include "libaapi/RunningConnection.h"

#include "db/NASSession.h"
#include "libaapi/AAPISDbFactories.h"

RunningConnection::RunningConnection(int fd)
    : mFd(fd),
      mInput(fd),
      mOutput(fd),
      mReceiver(&mInput),
      mTransmitter(&mOutput),
      mHandler(new AAPIConnHandler(&mReceiver, &mTransmitter, getDefaultResponseMap(), nullptr)) {}

RunningConnection::~RunningConnection() {
    mHandler.reset();
    delete mSession;
}

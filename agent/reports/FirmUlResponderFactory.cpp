/*
 * Asks for the installFrame on every call, so no handler is made once that returns null.
 */
#include "agent/reports/FirmUlResponderFactory.h"

#include "agent/reports/BinFirmwareUploadHandler.h"
#include "agent/reports/FirmwareModule.h"

AAPISResponder* FirmUlResponderFactory::create(AAPIRequest*, const std::string&) {
    installFrame* frame = FIRM_installFrame();
    return frame ? new BinFirmwareUploadHandler(frame) : nullptr;
}

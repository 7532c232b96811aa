#pragma once
// The route of PUT "/proc/firmware": one BinFirmwareUploadHandler per
// request over the software update module's installFrame; none once the
// module has ended. Owned by the response map. Main thread.
#include "libaapi/AAPISResponderFactory.h"

class FirmUlResponderFactory : public AAPISResponderFactory {
public:
    AAPISResponder* create(AAPIRequest* request, const std::string& routePath) override;
    bool exactMatch() override { return true; }
};

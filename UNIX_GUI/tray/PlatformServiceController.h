#pragma once
// What code that knows only generic requests needs of the state model:
// sending one, and the answer's way back to the request's receiver.
#include "UNIX_GUI/tray/RequestContainer.h"
#include "UNIX_GUI/tray/ResponseContainer.h"

class PlatformServiceController {
public:
    virtual ~PlatformServiceController() = default;
    virtual void dataResponse(ResponseContainer response, RequestContainer request) = 0;
    virtual void dataRequest(RequestContainer request) = 0;
};

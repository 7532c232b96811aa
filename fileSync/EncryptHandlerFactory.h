#pragma once
// Produces the cipher handlers of encrypted streams; the composition root
// implements it. A new handler per call, owned by the caller.
#include "fileSync/EncryptHandler.h"

#include <memory>

class EncryptHandlerFactory {
public:
    virtual ~EncryptHandlerFactory() = default;
    virtual std::unique_ptr<EncryptHandler> getEncryptHandler() = 0;
};

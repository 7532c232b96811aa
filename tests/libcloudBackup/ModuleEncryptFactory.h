#pragma once
// The agent's cipher handlers for the transfer clients a cloud backup
// module under test makes; one for the whole test process.
#include "fileSync/EncryptHandlerFactory.h"
#include "fileSync/SSLEncryptHandler.h"

#include <memory>

class ModuleEncryptFactory : public EncryptHandlerFactory {
public:
    std::unique_ptr<EncryptHandler> getEncryptHandler() override { return std::make_unique<SSLEncryptHandler>(); }
};

inline ModuleEncryptFactory gModuleEncryptFactory;

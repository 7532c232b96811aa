#pragma once
// Reads a form-encoded sign-in body ("username=...&password=...&source=...")
// into credentials. Stateless.
#include "libaapi/AAPISSessionManager.h"

#include <string>

// The body is split at "&" before each piece is decoded, so an encoded "&"
// stays inside its value. The user name is trimmed of edge spaces, the
// password is kept as sent; the last source wins; the client address is
// "0.0.0.0". True when both a user name and a password piece were present.
bool buildLoginCreds(const std::string& body, AAPISSessionManager::credentials& creds);

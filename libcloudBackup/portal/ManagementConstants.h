#pragma once
// Texts shared by the management link's modules (the management module,
// the server command switch, the server-type probe).
#include <string>

extern const std::string DB_STATUS_SUBSCRIBED_SERVICES;
extern const std::string DB_RE_AUTHENTICATION_MODE;

#pragma once
// The built-in addresses of the legal-information page and of the online
// help, used when the GUI settings name none, shared by every answer that
// gives them to a user interface.
#include <string>

namespace HelpAddresses {

extern const char* const kDefaultLegalInfoUrl;
extern const char* const kDefaultOnlineHelpBaseUrl;

// base + "/agent/" + the agent's major version + "/mac/" (the portal's help
// path, whatever the platform).
std::string onlineHelpUrl(const std::string& base);

}  // namespace HelpAddresses

/*
 * Supplies the default help and legal addresses and builds the versioned help address.
 */
#include "agent/HelpAddresses.h"

#include "common/AgentVersion.h"

namespace HelpAddresses {

const char* const kDefaultLegalInfoUrl = "https://www.zovra.com/legal";
const char* const kDefaultOnlineHelpBaseUrl = "https://help.zovra.com";

// A base that ends in a slash would give a double one.
std::string onlineHelpUrl(const std::string& base) {
    return base + "/agent/" + getMajorVersionStr() + "/mac/";
}

}  // namespace HelpAddresses

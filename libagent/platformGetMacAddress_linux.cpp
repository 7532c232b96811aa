/*
 * Finds the interface of the default route in the route table and reads its address from the
 * network class directory. The text is returned in lower case once isMac accepts it. On failure
 * the caller gets kUnknownMac, still in upper case.
 */
#include "libagent/platformGetMacAddress.h"

#include "common/Dlog.h"
#include "common/Paths.h"
#include "common/StringUtils.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace {

const char* const kUnknownMac = "FF:FF:FF:FF:FF:FF";

// The interface of the first usable default route of the route table.
std::string defaultRouteInterface() {
    std::ifstream table(Paths::get(PathId::NetRouteTable));
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        unsigned flags = 0;
        // Flags are hexadecimal; a line without four readable fields is skipped.
        if (!(fields >> iface >> destination >> gateway >> std::hex >> flags)) continue;
        const unsigned kRouteUp = 0x1;
        if (destination == "00000000" && (flags & kRouteUp)) return iface;
    }
    return "";
}

bool isMac(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Colons belong at 2, 5, 8, 11 and 14; six pairs and five colons make 17.
        bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : !isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

std::string platformGetMacAddress() {
    const std::string iface = defaultRouteInterface();
    // The name becomes one path component below, so it must be neither empty nor hold a slash.
    if (iface.empty() || iface.find('/') != std::string::npos) {
        DlogFunc(DLOG_ERROR, "GetMACAddress: no default route interface");
        return kUnknownMac;
    }
    std::ifstream file(Paths::get(PathId::NetClassDir) + "/" + iface + "/address");
    std::string mac;
    std::getline(file, mac);
    // An unreadable file leaves mac empty and fails here.
    if (!isMac(mac)) {
        DlogFunc(DLOG_ERROR, "GetMACAddress: no address for %s", iface.c_str());
        return kUnknownMac;
    }
    return StringUtils::toLower(mac);
}

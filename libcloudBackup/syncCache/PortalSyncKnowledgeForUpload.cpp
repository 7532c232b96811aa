/*
 * Trims the portal's version vector in place, holding the knowledge's lock throughout, by
 * comparing it with the device's vector.
 */
#include "libcloudBackup/syncCache/PortalSyncKnowledgeForUpload.h"

#include <iterator>

void PortalSyncKnowledgeForUpload::updateVersionsFromDeviceKnowledge(const VersionsVector& deviceVector,
                                                                     const std::string& deviceId) {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    for (const auto& device : deviceVector) updateVersion(FileVersion(device.first, 0));
    VersionsVector& portal = versions();
    for (auto it = portal.begin(); it != portal.end();) {
        const auto own = deviceVector.find(it->first);
        // A portal entry at 4 against 5 stays; 3 against 3 goes unless it is deviceId's; a device
        // missing from deviceVector goes even if it is deviceId.
        const bool keep = own != deviceVector.end() && (it->second < own->second || it->first == deviceId);
        it = keep ? std::next(it) : portal.erase(it);
    }
}

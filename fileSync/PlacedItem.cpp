#include "fileSync/PlacedItem.h"

#include "fileSync/TargetFolder.h"

bool PlacedItem::readFrom(const TargetFolder& folder, const std::string& name) {
    *this = PlacedItem();
    const std::string path = folder.boundPath() + "/" + name;
    return FSUtils::getFileInfo(path.c_str(), info, false, false) &&
           FSUtils::getItemPresence(path.c_str(), &id) == FSUtils::ITEM_PRESENT;
}

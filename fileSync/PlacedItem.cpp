/*
 * Clears the item before identifying the entry and again on failure, so no half-filled id remains.
 */
#include "fileSync/PlacedItem.h"

#include "fileSync/TargetFolder.h"

bool PlacedItem::readFrom(const TargetFolder& folder, const std::string& name) {
    *this = PlacedItem();
    if (folder.identify(name, info, id)) return true;
    *this = PlacedItem();
    return false;
}

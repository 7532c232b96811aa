#include "libcloudBackup/backupSets/PathCompare.h"

namespace {

// "/" ranks below byte 0x01; the other bytes keep their order above it.
inline int rank(unsigned char c) { return c == '/' ? 0 : c + 1; }

}  // namespace

int pathCompare(const void* left, int leftLength, const void* right, int rightLength) {
    const auto* a = static_cast<const unsigned char*>(left);
    const auto* b = static_cast<const unsigned char*>(right);
    const int common = leftLength < rightLength ? leftLength : rightLength;
    for (int i = 0; i < common; ++i) {
        const int diff = rank(a[i]) - rank(b[i]);
        if (diff != 0) return diff;
    }
    return leftLength - rightLength;
}

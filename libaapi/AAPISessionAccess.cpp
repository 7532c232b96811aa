/*
 * Holds the single installed access object; null until install is called.
 */
#include "libaapi/AAPISessionAccess.h"

namespace {
AAPISessionAccess* sAccess = nullptr;
}

void AAPISessionAccess::install(AAPISessionAccess* access) { sAccess = access; }

AAPISessionAccess* AAPISessionAccess::installed() { return sAccess; }

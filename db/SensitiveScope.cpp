/*
 * Keeps a per-thread flag that a scope raises and its destructor puts back, and masks texts while
 * it is up.
 */
#include "db/SensitiveScope.h"

namespace {
thread_local bool tSensitive = false;
}

SensitiveScope::SensitiveScope(bool sensitive) : mPrevious(tSensitive) {
    // A nested scope given false stays sensitive when the outer one is.
    tSensitive = tSensitive || sensitive;
}

SensitiveScope::~SensitiveScope() { tSensitive = mPrevious; }

bool SensitiveScope::active() { return tSensitive; }

std::string SensitiveScope::shown(const std::string& text) { return tSensitive ? "***" : text; }

std::string SensitiveScope::kept(const std::string& text) {
    return tSensitive ? std::string() : text;
}

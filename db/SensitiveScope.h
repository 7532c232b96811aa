#pragma once
// Keeps secrets out of texts: while a sensitive field (a password, or a
// field the schema marks sensitive) is validated, every message, exception
// and repair text shows "***" in place of the value, and exceptions carry
// no value. Scopes nest; the flag is per thread, as validation runs on the
// caller's thread and shares nothing.
#include <string>

class SensitiveScope {
public:
    explicit SensitiveScope(bool sensitive);
    ~SensitiveScope();
    SensitiveScope(const SensitiveScope&) = delete;
    SensitiveScope& operator=(const SensitiveScope&) = delete;

    static bool active();
    // text itself, or "***" inside a sensitive scope.
    static std::string shown(const std::string& text);
    // text itself, or the empty text inside a sensitive scope (for mVal).
    static std::string kept(const std::string& text);

private:
    bool mPrevious;
};

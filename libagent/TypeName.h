#pragma once
// The run-time class name of an object (without its namespaces) for log
// lines and dump reports. Built without allocation, so signal handlers may
// call it; a name that is not a plain or nested class name is copied as the
// compiler spells it.
#include <cctype>
#include <cstddef>
#include <cstring>
#include <typeinfo>

inline const char* typeName(const std::type_info& info, char* out, size_t size) {
    const char* name = info.name();
    const char* p = *name == 'N' ? name + 1 : name;
    const char* last = nullptr;
    size_t lastLen = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        size_t len = 0;
        while (isdigit(static_cast<unsigned char>(*p))) len = len * 10 + static_cast<size_t>(*p++ - '0');
        if (strnlen(p, len) < len) break;
        last = p;
        lastLen = len;
        p += len;
    }
    if (!last) {
        last = name;
        lastLen = strlen(name);
    }
    if (size == 0) return out;
    size_t n = lastLen < size - 1 ? lastLen : size - 1;
    memcpy(out, last, n);
    out[n] = '\0';
    return out;
}

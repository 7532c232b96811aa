#pragma once
// The agent's version as texts of several lengths and as one packed number.
// Each text is formatted once into a static buffer; later calls take no lock
// and allocate nothing, so a fault handler may call them once they have been
// called at start-up.

// "a.b.c.d" plus a build suffix.
const char* getVersionStr();
// "a.b.c" plus the build suffix.
const char* getShortVersionStr();
// "a.b".
const char* getMajorVersionStr();
// The version of the shell extension, five numbers.
const char* getShellExtVersionStr();
// Major, minor, build and patch in 16 bits each, major on top, so packed
// versions compare as numbers.
unsigned long long getVersion();

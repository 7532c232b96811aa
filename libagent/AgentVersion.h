#pragma once
// The agent's version text "a.b.c.d" plus a build suffix. Formatted once into
// a static buffer; later calls take no lock and allocate nothing, so a fault
// handler may call it once it has been called at start-up.
const char* getVersionStr();

/*
 * Gives streams default answers for the optional operations they do not override.
 */
#include "common/OutputStream.h"

int OutputStream::seekp(long long) { return 0; }

int OutputStream::writezeros(long long, long long, bool) { return -1; }

void OutputStream::flush() {}

long long OutputStream::getCounter() { return 0; }

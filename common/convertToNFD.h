#pragma once
// Unicode canonical decomposition (NFD), the form in which the macOS file
// system stores names. The one place text is decomposed: the string
// comparisons and cloud-name checks build on it. Thread-safe, no state.

// Decomposes `length` bytes of UTF-8 (a zero byte is data, not an end).
// Answers a new zero-terminated UTF-8 text that the caller releases with
// free(), or null when the input is not valid UTF-8 (or memory ran out).
char* convertToNFD(const char* text, int length);

/*
 * Default answers for streams that implement just read, close and eof: no lines, no nested
 * messages, nothing counted.
 */
#include "common/InputStream.h"

int InputStream::seekg(long long) { return 0; }

char* InputStream::gets(char*, int) { return nullptr; }

std::string InputStream::readTag(int, bool) { return std::string(); }

InputStream* InputStream::readMsg(int, bool) { return nullptr; }

std::string InputStream::readString(InputStream*) { return std::string(); }

long long InputStream::getCounter() { return 0; }

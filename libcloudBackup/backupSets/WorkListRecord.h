#pragma once
// One record of a backup run's work lists: a cloud path's raw bytes ended by
// a NUL byte. File names may hold any byte but NUL, so a name with a newline
// stays one record, and records have no length limit. The scan writes, the
// upload thread reads; both hold the transaction's list lock around a record.
#include <string>

class InputStream;
class OutputStream;

// Writes the record and flushes it, so that a reader that counts it finds it
// whole. Throws what the stream throws.
void writeWorkListRecord(OutputStream& out, const std::string& path);
// False when nothing could be read; a record cut short by the end of the
// stream is dropped.
bool readWorkListRecord(InputStream& in, std::string& path);

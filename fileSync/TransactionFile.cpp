/*
 * Builds a transaction's file value by copying from its cloud record.
 */
#include "fileSync/TransactionFile.h"

#include "fileSync/CloudFile.h"

TransactionFile TransactionFile::of(const CloudFile& file) {
    return {file.mPath, file.mName, file.mAttributes, FileGuidGvsn(&file)};
}

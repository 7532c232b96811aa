/*
 * A lister that does not filter by type ignores the request.
 */
#include "common/LocalFilesIterator.h"

bool LocalFilesIterator::nextImpl(FSUtils::fileType) { return nextImpl(); }

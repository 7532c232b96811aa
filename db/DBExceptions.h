#pragma once
// A list of validation errors, thrown as one exception: each item is the
// error report of one DBException (DBException::toDataSet), with "name" the
// dotted field path and "row" the array position of the failing value.
// The list handle is shared with whoever built it.
#include "common/Exception.h"
#include "db/DataSet.h"

class DBExceptions : public Exception {
public:
    explicit DBExceptions(DataSet errors);
    // The very list the exception was built with, not a copy.
    DataSet toDataSet() const { return mErrors; }

private:
    DataSet mErrors;
};

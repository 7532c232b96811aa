#pragma once
// The abstract value type of the configuration schema: the primitive
// validators, schema classes and enumerations all check values through it.
// Implementations are immutable once the schema is loaded and may be used
// from any thread.
#include <string>
#include <utility>
#include <vector>

class DataSet;

class TypeInterface {
public:
    // Passed by number by the callers.
    enum ErrorHandling { STRICT = 0, FILL_MISSING = 1, USE_DEFAULT = 2, KEEP_CURRENT = 3 };
    // A field's bounds (min, max), handed to validators as `range`.
    typedef std::pair<long long, long long> Range;

    virtual ~TypeInterface() = default;
    // True when validation changed value. range: a Range or null; current:
    // the stored value at the same place (KEEP_CURRENT); messages: receives
    // repair texts instead of the event log when not null.
    virtual bool validate(DataSet& value, void* range, ErrorHandling mode, DataSet& current,
                          std::vector<std::string>* messages) = 0;
};

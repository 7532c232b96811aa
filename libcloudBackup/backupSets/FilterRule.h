#pragma once
// One compiled filter rule of a backup set: a field of a record (class "File"
// for this subsystem) compared by one of ten operators with a right-hand
// value parsed once at construction. Immutable after construction; match()
// reads the rule and writes only into the record it is given, so the run's
// threads may share it.
#include "db/DataSet.h"

#include <memory>
#include <string>
#include <vector>

class Operator {
public:
    virtual ~Operator() = default;
    // Compares the value element of one record field with the kept value.
    virtual bool match(DataSet value) = 0;
};

class FilterRule {
public:
    // Throws TypeMismatchEx when a number operator's right-hand value holds
    // no number.
    explicit FilterRule(DataSet rule);

    // False for a record of another class, a null field, or a rule whose
    // operator class is unknown. A record asking QueryThefilesystem gets
    // FileSize and LastModified from the file at PathName first. Throws
    // NoSuchAttributeEx when the record lacks the field, TypeMismatchEx when
    // a number operator meets a value without a number.
    bool match(DataSet record) const;

    // The "File" record texts of a size and a modification time.
    static int sizeInKB(unsigned long long bytes) { return static_cast<int>(bytes / 1024); }
    static std::string dateText(long seconds);

private:
    std::unique_ptr<Operator> mOperator;
    std::string mClassName;
    std::string mFieldName;
    bool mFileSystemField;
};

// The compiled rules of one run; owns them.
using FilterRulesVec = std::vector<std::unique_ptr<FilterRule>>;

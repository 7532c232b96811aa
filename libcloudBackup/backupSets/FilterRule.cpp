/*
 * Turns a rule from a backup set into an operator object and tests file records against it. The
 * constructor picks the operator by its class name from kOperators and parses the right-hand value
 * once, so that match() only has to fetch the record's field and compare. Dates take part as local
 * midnights, written by dateText and read back by dateSeconds, so they compare by whole days. A
 * rule for which no operator was built matches nothing.
 */
#include "libcloudBackup/backupSets/FilterRule.h"

#include "common/FSUtils.h"
#include "common/Uptime.h"

#include <strings.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <set>

namespace {

// Local midnight of a "YYYY-MM-DD" text; a text without three numbers is the
// moment of reading.
long dateSeconds(const char* text) {
    int year = 0, month = 0, day = 0;
    // Whatever follows the day is ignored, so "2024-03-05 17:30" yields midnight of 2024-03-05.
    if (!text || sscanf(text, "%4d-%02d-%02d", &year, &month, &day) != 3) return static_cast<long>(rs_calendar_time());
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // Lets mktime decide whether daylight saving applies on that day; a fixed 0 would move summer
    // midnights by an hour.
    tm.tm_isdst = -1;
    return static_cast<long>(mktime(&tm));
}

const char* text(const DataSet& value) {
    const char* v = value.value();
    return v ? v : "";
}

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

class TextOperator : public Operator {
public:
    explicit TextOperator(DataSet right) : mRight(text(right)) {}

protected:
    std::string mRight;
};

class IsOperator : public TextOperator {
public:
    using TextOperator::TextOperator;
    bool match(DataSet value) override { return strcasecmp(text(value), mRight.c_str()) == 0; }
};

class BeginsWithOperator : public TextOperator {
public:
    using TextOperator::TextOperator;
    bool match(DataSet value) override {
        const std::string v = text(value);
        return v.size() >= mRight.size() && strncasecmp(v.c_str(), mRight.c_str(), mRight.size()) == 0;
    }
};

class EndsWithOperator : public TextOperator {
public:
    using TextOperator::TextOperator;
    bool match(DataSet value) override {
        const std::string v = text(value);
        // The length test keeps the pointer from starting before the text: "photo.JPG" (9 bytes)
        // against ".jpg" (4) compares from offset 5 and matches.
        return v.size() >= mRight.size() && strcasecmp(v.c_str() + v.size() - mRight.size(), mRight.c_str()) == 0;
    }
};

class ContainsOperator : public TextOperator {
public:
    using TextOperator::TextOperator;
    bool match(DataSet value) override { return std::string(text(value)).find(mRight) != std::string::npos; }
};

class IsOneOfOperator : public Operator {
public:
    explicit IsOneOfOperator(DataSet right) {
        // A null right-hand value leaves the set empty, and the rule then matches no record.
        if (right == DataSet::NullDataSet) return;
        for (auto it = right.begin(); !it.atEnd(); ++it) mItems.insert(text(*it));
    }
    bool match(DataSet value) override { return mItems.count(text(value)) != 0; }

private:
    // CaseLess also governs the lookup, so an item "PDF" is found for a value "pdf", and items
    // differing only in case are kept once.
    std::set<std::string, CaseLess> mItems;
};

class NumberOperator : public Operator {
public:
    // The record's value is the first argument of compare and the rule's the second: with a
    // right-hand 10, LessThanOperator accepts 9 and refuses 10.
    NumberOperator(DataSet right, std::function<bool(int, int)> compare)
        : mRight(right.intValue()), mCompare(std::move(compare)) {}
    bool match(DataSet value) override { return mCompare(value.intValue(), mRight); }

private:
    int mRight;
    std::function<bool(int, int)> mCompare;
};

class LessThanOperator : public NumberOperator {
public:
    explicit LessThanOperator(DataSet right) : NumberOperator(right, std::less<int>()) {}
};

class MoreThanOperator : public NumberOperator {
public:
    explicit MoreThanOperator(DataSet right) : NumberOperator(right, std::greater<int>()) {}
};

class BeforeOperator : public Operator {
public:
    explicit BeforeOperator(DataSet right) : mRight(dateSeconds(text(right))) {}
    // Both sides are midnights, so the named day itself does not match: before 2024-03-05 ends
    // with 2024-03-04.
    bool match(DataSet value) override { return dateSeconds(text(value)) < mRight; }

private:
    long mRight;
};

class AfterOperator : public Operator {
public:
    explicit AfterOperator(DataSet right) : mRight(dateSeconds(text(right))) {}
    bool match(DataSet value) override { return dateSeconds(text(value)) > mRight; }

private:
    long mRight;
};

class BetweenOperator : public Operator {
public:
    explicit BetweenOperator(DataSet right)
        : mStart(dateSeconds(text(right.get("start")))), mEnd(dateSeconds(text(right.get("end")))) {}
    bool match(DataSet value) override {
        const long v = dateSeconds(text(value));
        // Both ends are left out: from 2024-03-01 to 2024-03-04 only the 2nd and the 3rd match.
        return mStart < v && v < mEnd;
    }

private:
    long mStart;
    long mEnd;
};

template <class T>
std::unique_ptr<Operator> make(DataSet right) {
    return std::make_unique<T>(right);
}

struct OperatorClass {
    const char* name;
    std::unique_ptr<Operator> (*build)(DataSet right);
};

// Names are compared exactly, case included, with the class of the rule's operator object; an
// operator missing here leaves its rule without one.
const OperatorClass kOperators[] = {
    {"IsOperator", make<IsOperator>},
    {"BeginsWithOperator", make<BeginsWithOperator>},
    {"EndsWithOperator", make<EndsWithOperator>},
    {"ContainsOperator", make<ContainsOperator>},
    {"IsOneOfOperator", make<IsOneOfOperator>},
    {"LessThanOperator", make<LessThanOperator>},
    {"MoreThanOperator", make<MoreThanOperator>},
    {"BeforeOperator", make<BeforeOperator>},
    {"AfterOperator", make<AfterOperator>},
    {"BetweenOperator", make<BetweenOperator>},
};

}  // namespace

FilterRule::FilterRule(DataSet rule)
    : mClassName(text(rule.get("className"))), mFieldName(text(rule.get("fieldName"))) {
    // Set before the early returns below, since match() reads it even for a rule that gets no
    // operator.
    mFileSystemField = mFieldName == "FileSize" || mFieldName == "LastModified";
    DataSet op = rule.getAttributeNoThrow("operator");
    if (op == DataSet::NullDataSet || !op.isType(DataSet::OBJ)) return;
    const char* className = op.getClass();
    if (!className) return;
    for (const OperatorClass& candidate : kOperators) {
        if (std::string(className) == candidate.name) {
            mOperator = candidate.build(op.getAttributeNoThrow("right"));
            return;
        }
    }
}

std::string FilterRule::dateText(long seconds) {
    const time_t t = seconds;
    struct tm tm = {};
    // localtime_r fills this call's own tm; the shared buffer of localtime could be overwritten by
    // another thread matching at the same time.
    localtime_r(&t, &tm);
    char out[32];
    snprintf(out, sizeof(out), "%4d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return out;
}

bool FilterRule::match(DataSet record) const {
    const char* recordClass = record.getClass();
    if (mClassName != (recordClass ? recordClass : "")) return false;
    if (mFileSystemField && record.getBoolValueIfExist("QueryThefilesystem", false)) {
        FSUtils::FileInfo info;
        const std::string path = text(record.get("PathName"));
        if (!FSUtils::getFileInfo(path.c_str(), info, false, false)) info = FSUtils::FileInfo();
        // Whole kilobytes, rounded down: 1536 bytes become 1 and 1023 become 0, so the rule's
        // number is compared in that unit.
        record.setAttribute("FileSize", DataSet(sizeInKB(info.size)));
        record.setAttribute("LastModified", DataSet(dateText(info.writeTime).c_str()));
    }
    // Read only after the two attributes are refreshed, because for a file-system rule the field
    // is one of them.
    DataSet field = record.get(mFieldName.c_str());
    if (field == DataSet::NullDataSet || !mOperator) return false;
    return mOperator->match(field);
}

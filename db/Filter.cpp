/*
 * Turns a filter object into a field path, a matcher and an operand, then tests elements against
 * them. The matcher is looked up first because it decides how the operand is extracted.
 */
#include "db/Filter.h"

#include "common/StringUtils.h"
#include "db/MatcherMap.h"

Filter::Matcher::~Matcher() = default;

DataSet Filter::Matcher::extractFilterValue(DataSet filterObject) {
    return filterObject.get("value");
}

Filter::Filter(DataSet filterObject) : mMatcher(nullptr) {
    const char* cls = filterObject.getClass();
    std::string filterClass = cls ? cls : "";
    std::string restriction = filterObject.get("restriction").value();
    mField = filterObject.get("field").value();
    mMatcher = MatcherMap::sMatchMap.findMatcher(filterClass, restriction);
    if (!mMatcher)
        throw Exception(StringUtils::formatString(
            0, "Filter '%s' with restriction '%s' is not implemented", filterClass.c_str(),
            restriction.c_str()));
    mOperand = mMatcher->extractFilterValue(filterObject);
}

bool Filter::matches(DataSet element) {
    // An empty field path compares the list element itself, which suits lists of plain values.
    DataSet target = mField.empty() ? element : element.get(mField);
    return mMatcher->matches(target, mOperand);
}

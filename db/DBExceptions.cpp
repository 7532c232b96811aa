/*
 * Converts exceptions to and from the data set form used in error reports, and builds the
 * exception that carries a whole list of them. Writing leaves out empty optional fields and
 * reading turns absent ones back into empty strings, so the two directions must change together.
 */
#include "db/DBExceptions.h"

#include "common/StringUtils.h"

DBExceptions::DBExceptions(DataSet errors) : Exception("Validation Failed"), mErrors(errors) {}

namespace {

std::string optionalText(const DataSet& report, const char* name) {
    DataSet member = report.getAttributeNoThrow(name);
    return member == DataSet::NullDataSet ? std::string() : std::string(member.value(""));
}

}  // namespace

DBException::DBException(const DataSet& report)
    : Exception(report.getAttribute("desc").value("")),
      mRow(optionalText(report, "row")),
      mName(optionalText(report, "name")),
      mVal(optionalText(report, "val")),
      mType(optionalText(report, "type")),
      mExType(DBEX_GENERAL) {
    // A missing or non-numeric exType leaves the code at DBEX_GENERAL.
    int code = 0;
    if (StringUtils::s2i(optionalText(report, "exType"), code)) mExType = static_cast<DBExTypes>(code);
}

DataSet DBException::toDataSet() const {
    DataSet report(DataSet::OBJ);
    // The full text, including chained messages, becomes desc, so an exception rebuilt from the
    // report has it all as its plain message.
    report.setAttribute("desc", DataSet(mFullText.c_str()));
    report.setAttribute("exType", DataSet(static_cast<int>(mExType)));
    const std::pair<const char*, const std::string*> optional[] = {
        {"name", &mName}, {"val", &mVal}, {"type", &mType}, {"row", &mRow}};
    for (const auto& member : optional)
        if (!member.second->empty())
            report.setAttribute(member.first, DataSet(member.second->c_str()));
    return report;
}

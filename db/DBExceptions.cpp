#include "db/DBExceptions.h"

#include "common/StringUtils.h"

DBExceptions::DBExceptions(DataSet errors) : Exception("Validation Failed"), mErrors(errors) {}

DataSet DBException::toDataSet() const {
    DataSet report(DataSet::OBJ);
    report.setAttribute("desc", DataSet(mFullText.c_str()));
    report.setAttribute("exType", DataSet(static_cast<int>(mExType)));
    const std::pair<const char*, const std::string*> optional[] = {
        {"name", &mName}, {"val", &mVal}, {"type", &mType}, {"row", &mRow}};
    for (const auto& member : optional)
        if (!member.second->empty())
            report.setAttribute(member.first, DataSet(member.second->c_str()));
    return report;
}

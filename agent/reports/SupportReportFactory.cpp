/*
 * Ties the support report route to its commands: install puts one factory into the default
 * response map, and create makes a SupportReportCommand from the text and DB the factory was
 * installed with.
 */
#include "agent/reports/SupportReportFactory.h"

#include "agent/reports/SupportReportCommand.h"
#include "common/Dlog.h"
#include "libaapi/AAPISDbFactories.h"
#include "libaapi/AAPISResponseMap.h"

void SupportReportFactory::install(const std::string& text, DB* db) {
    AAPISResponseMap* map = getDefaultResponseMap();
    // Without a map nothing is allocated and the route stays missing.
    if (!map) {
        DlogFunc(DLOG_ERROR, "SupportReportFactory Constructor: Can't get ResponseMap\n");
        return;
    }
    map->addFactory(AAPI_GET, "/supportreport", new SupportReportFactory(text, db));
}

AAPISResponder* SupportReportFactory::create(AAPIRequest*, const std::string&) {
    if (SupportReportCommand::mHasInstance) {
        DlogFunc(DLOG_ERROR, "SupportReport Responder: A support report is already in progress.\n");
        return nullptr;
    }
    return new SupportReportCommand(mText, mDB);
}

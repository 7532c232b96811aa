#pragma once
// The route of GET "/supportreport": a SupportReportCommand per request, or
// none while a report is running (the request then finds no responder).
// Over HTTP it needs the session's anti-forgery token, as a change does.
// Owned by the default response map, which lives for the process. Main
// thread.
#include "libaapi/AAPISResponderFactory.h"

#include <string>

class DB;

class SupportReportFactory : public AAPISResponderFactory {
public:
    // Adds the route to the default response map, which takes the factory.
    static void install(const std::string& text, DB* db);

    AAPISResponder* create(AAPIRequest* request, const std::string& routePath) override;
    bool needSession() override { return true; }
    bool exactMatch() override { return true; }
    // A report reads every user's tray folder and holds the one report
    // place: a page must not start one with a forged GET.
    bool startsWork(const std::string&, const std::string&) override { return true; }

private:
    SupportReportFactory(const std::string& text, DB* db) : mText(text), mDB(db) {}

    std::string mText;
    DB* mDB;
};

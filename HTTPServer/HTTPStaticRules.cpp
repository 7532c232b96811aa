#include "HTTPServer/HTTPStaticRules.h"

namespace {
using F = HTTPStaticFileFactory;
const char kMain[] = "/admingui/main-agent.html";
}  // namespace

const HTTPStaticFileFactory::FileHandling wyx_nc_rules[] = {
    {"/", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui/", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui/login-agent.html", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui/common", F::kAll, true, nullptr, nullptr, true, nullptr},
    {"/admingui/images", F::kAll, true, nullptr, nullptr, true, nullptr},
    {"/admingui/login-agent.html", F::kAll, false, nullptr, nullptr, false, nullptr},
    {"/admingui/main-tray.html", F::kWithSession, false, nullptr, nullptr, false, nullptr},
    // The tray page is served only within a session.
    {"/admingui/main-tray.html", F::kWithoutSession, false, nullptr, nullptr, false,
     "<html>Not signed in.</html>"},
    {kMain, F::kAll, false, nullptr, nullptr, false, "<html>Not signed in.</html>"},
};
const size_t wyx_nc_rules_count = sizeof wyx_nc_rules / sizeof wyx_nc_rules[0];

const HTTPStaticFileFactory::FileHandling wyx_fh_rules[] = {
    {"/", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui/", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui/common", F::kAll, true, nullptr, nullptr, true, nullptr},
    {"/admingui/images", F::kAll, true, nullptr, nullptr, true, nullptr},
    {"/admingui/login-agent.html", F::kAll, false, nullptr, nullptr, false, nullptr},
    {"/admingui/", F::kWithoutSession, true, "/admingui/login-agent.html", kMain, false, nullptr},
    {kMain, F::kWithSession, false, nullptr, nullptr, false, nullptr},
    {"/admingui/main-tray.html", F::kWithSession, false, nullptr, nullptr, false, nullptr},
};
const size_t wyx_fh_rules_count = sizeof wyx_fh_rules / sizeof wyx_fh_rules[0];

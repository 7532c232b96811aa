/*
 * Rule rows that HTTPStaticFileFactory copies into its maps at construction. Row order matters
 * only between rows with the same path, state and match kind, where the first is kept. A row with
 * neither redirect nor text lets the file be served and just sets its caching; with cacheable
 * false it prevents the year-long caching that a file without a rule gets.
 */
#include "HTTPServer/HTTPStaticRules.h"

namespace {
using F = HTTPStaticFileFactory;
const char kMain[] = "/admingui/main-agent.html";
const char kLogin[] = "/admingui/login-agent.html";
const char kNotSignedIn[] = "<html>Not signed in.</html>";
// Relative: the page may be reached below the remote-access prefix.
const char kNotSignedInWithLink[] = "<html>Not signed in. <a href=\"login-agent.html\">Sign in</a></html>";
}  // namespace

// The root rows match exactly, so each spelling of the root needs its own row. Without a session
// "/admingui" leads to kLogin with target=kMain, with one to kMain.
const HTTPStaticFileFactory::FileHandling wyx_nc_rules[] = {
    // A browser without a session starts at the sign-in page.
    {"/", F::kWithoutSession, false, kLogin, kMain, false, nullptr},
    {"/admingui", F::kWithoutSession, false, kLogin, kMain, false, nullptr},
    {"/admingui/", F::kWithoutSession, false, kLogin, kMain, false, nullptr},
    {"/", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui/", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui/common", F::kAll, true, nullptr, nullptr, true, nullptr},
    {"/admingui/images", F::kAll, true, nullptr, nullptr, true, nullptr},
    {kLogin, F::kAll, false, nullptr, nullptr, false, nullptr},
    {"/admingui/main-tray.html", F::kWithSession, false, nullptr, nullptr, false, nullptr},
    // The tray page is served only within a session.
    {"/admingui/main-tray.html", F::kWithoutSession, false, nullptr, nullptr, false, kNotSignedIn},
    {kMain, F::kWithSession, false, nullptr, nullptr, false, nullptr},
    // Answered rather than redirected, as the remote-access tunnel relays
    // this page.
    {kMain, F::kWithoutSession, false, nullptr, nullptr, false, kNotSignedInWithLink},
};
// Counted here because the header declares the array without its size.
const size_t wyx_nc_rules_count = sizeof wyx_nc_rules / sizeof wyx_nc_rules[0];

// Without a session "/" leads to kMain, which the "/admingui/" prefix row then sends on to kLogin.
// The exact kLogin row outranks that prefix; without it the login page would redirect to itself.
const HTTPStaticFileFactory::FileHandling wyx_fh_rules[] = {
    {"/", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui/", F::kAll, false, kMain, nullptr, false, nullptr},
    {"/admingui/common", F::kAll, true, nullptr, nullptr, true, nullptr},
    {"/admingui/images", F::kAll, true, nullptr, nullptr, true, nullptr},
    {kLogin, F::kAll, false, nullptr, nullptr, false, nullptr},
    {"/admingui/", F::kWithoutSession, true, kLogin, kMain, false, nullptr},
    {kMain, F::kWithSession, false, nullptr, nullptr, false, nullptr},
    {"/admingui/main-tray.html", F::kWithSession, false, nullptr, nullptr, false, nullptr},
};
const size_t wyx_fh_rules_count = sizeof wyx_fh_rules / sizeof wyx_fh_rules[0];

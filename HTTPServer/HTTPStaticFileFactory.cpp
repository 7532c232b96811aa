/*
 * Sorts the callers' rows once into maps by session state and by exact or prefix match, and turns
 * the extension table into a lookup map. The maps do not change afterwards, so a rule pointer
 * handed to a responder stays valid as long as the factory lives. Responders made by create() come
 * back here for the rule of their path and, when they send a file, for its MIME type.
 */
#include "HTTPServer/HTTPStaticFileFactory.h"

#include "HTTPServer/HTTPStaticFileResponder.h"

namespace {
// Extensions are written without the dot and separated by one space: "jpg jpeg" becomes two
// entries of the map.
const struct {
    const char* type;
    const char* extensions;
} s_file_extensions[] = {
    {"application/pdf", "pdf"},
    {"application/pgp-signature", "sig"},
    {"application/futuresplash", "spl"},
    {"application/octet-stream", "class"},
    {"application/postscript", "ps"},
    {"application/x-bittorrent", "torrent"},
    {"application/x-dvi", "dvi"},
    {"application/x-gzip", "gz"},
    {"application/x-ns-proxy-autoconfig", "pac"},
    {"application/x-shockwave-flash", "swf"},
    {"application/x-tgz", "tgz"},
    {"application/x-tar", "tar"},
    {"application/zip", "zip"},
    {"audio/mpeg", "mp3"},
    {"audio/x-mpegurl", "m3u"},
    {"audio/x-ms-wma", "wma"},
    {"audio/x-ms-wax", "wax"},
    {"application/ogg", "ogg"},
    {"audio/x-wav", "wav"},
    {"image/gif", "gif"},
    {"application/x-java-archive", "jar"},
    {"image/jpeg", "jpg jpeg"},
    {"image/png", "png"},
    {"image/x-xbitmap", "xbm"},
    {"image/x-xpixmap", "xpm"},
    {"image/x-xwindowdump", "xwd"},
    {"text/css", "css"},
    {"text/html", "html htm"},
    {"text/javascript", "js"},
    {"text/plain", "asc c cpp log conf text txt"},
    {"text/xml", "dtd xml"},
    {"video/mpeg", "mpeg mpg"},
    {"video/quicktime", "mov qt"},
    {"video/x-msvideo", "avi"},
    {"video/x-ms-asf", "asf asx"},
    {"video/x-ms-wmv", "wmv"},
    {"application/x-bzip", "bz2"},
    {"application/x-bzip-compressed-tar", "tbz"},
};
}  // namespace

HTTPStaticFileFactory::HTTPStaticFileFactory(const std::string& documentRoot, const FileHandling* rules,
                                             size_t count)
    : mRoot(documentRoot) {
    for (const auto& row : s_file_extensions) {
        std::vector<std::string> extensions;
        StringUtils::tokenize(row.extensions, extensions, " ");
        for (const std::string& extension : extensions) mMimeTypes.emplace(extension, row.type);
    }
    for (size_t i = 0; i < count; ++i) {
        const FileHandling& row = rules[i];
        // Keys lose their leading slash so that they compare equal to the relative paths looked up
        // later: "/admingui/common" is stored as "admingui/common", and "/" as the empty key,
        // which matches the root.
        std::string key = row.path ? row.path : "";
        if (!key.empty() && key[0] == '/') key.erase(0, 1);
        // A value other than the two named states counts as kAll, which keeps the index inside the
        // three-element arrays.
        int group = row.sessionState == kWithSession || row.sessionState == kWithoutSession ? row.sessionState : kAll;
        HandlingRule rule;
        rule.redirectTo = row.redirectTo ? row.redirectTo : "";
        rule.redirectTarget = row.redirectTarget ? row.redirectTarget : "";
        rule.cacheable = row.cacheable;
        rule.fixedText = row.fixedText ? row.fixedText : "";
        // emplace keeps an earlier rule of the same key.
        (row.isPrefix ? mPrefix : mExact)[group].emplace(key, rule);
    }
}

AAPISResponder* HTTPStaticFileFactory::create(AAPIRequest*, const std::string& routePath) {
    return new HTTPStaticFileResponder(this, mRoot, routePath);
}

const HTTPStaticFileFactory::HandlingRule* HTTPStaticFileFactory::longestMatch(const std::string& path,
                                                                                const RuleMap& rules,
                                                                                size_t& length) {
    auto it = rules.upper_bound(path);
    if (it == rules.begin()) return nullptr;
    --it;
    if (path.compare(0, it->first.size(), it->first) != 0) return nullptr;
    // Written only on a match, so the caller has to initialise it.
    length = it->first.size();
    return &it->second;
}

// An exact rule beats a prefix rule, even when the exact one is for kAll and the prefix one for
// the session's state.
const HTTPStaticFileFactory::HandlingRule* HTTPStaticFileFactory::getHandlingRule(const std::string& path,
                                                                                   bool hasSession) const {
    int state = hasSession ? kWithSession : kWithoutSession;
    auto exact = mExact[state].find(path);
    if (exact != mExact[state].end()) return &exact->second;
    exact = mExact[kAll].find(path);
    if (exact != mExact[kAll].end()) return &exact->second;
    size_t stateLength = 0;
    size_t allLength = 0;
    const HandlingRule* byState = longestMatch(path, mPrefix[state], stateLength);
    const HandlingRule* byAll = longestMatch(path, mPrefix[kAll], allLength);
    // The longer prefix wins, and a tie goes to the rule for the session's state. Without a
    // session, wyx_fh_rules gives "admingui/common/a.css" the matches "admingui/" (9 characters)
    // by state and "admingui/common" (15) for all, so the file is served instead of redirected.
    if (byState && (!byAll || stateLength >= allLength)) return byState;
    return byAll;
}

std::string HTTPStaticFileFactory::getMimeType(const std::string& path) const {
    // The last dot of the whole path counts: "a.tar.gz" is looked up as "gz", while "v1.2/readme"
    // is looked up as "2/readme" and gets the default type.
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    auto it = mMimeTypes.find(path.substr(dot + 1));
    return it == mMimeTypes.end() ? "application/octet-stream" : it->second;
}

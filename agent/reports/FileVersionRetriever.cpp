/*
 * Asks the portal for a file's eTag and read-only flag with one PROPFIND and picks both out of the
 * XML answer. The base class handles session and login before run is called. The properties are
 * filled in only when both values were found, and onComplete passes them on with the status, so a
 * receiver must look at the status first.
 */
#include "agent/reports/FileVersionRetriever.h"

#include "common/StringUtils.h"

#include <tinyxml.h>

#include <utility>
#include <vector>

const char* const FileVersionRetriever::PROPFIND_BODY =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><D:propfind xmlns:D=\"DAV:\" xmlns:ZOVRA=\"urn:zovra:portal\">"
    "<D:prop><D:getetag>getetag</D:getetag><ZOVRA:readonly>readonly</ZOVRA:readonly></D:prop></D:propfind>";

FileVersionRetriever::FileVersionRetriever(const std::string& fileHref, const FileVersionUserData& userData,
                                           CompleteCallback completeCb)
    : mUserData(userData), mCompleteCb(std::move(completeCb)) {
    mProperties.fileHref = fileHref;
    // The href is kept decoded and encoded again in run, so the callback gets the readable path
    // while the request gets a valid URL.
    StringUtils::urlDecode(mProperties.fileHref, false);
}

// TinyXML does not resolve namespaces, so prefixes are compared as plain text. An element that is
// present but has no text returns true with an empty out, which sets it apart from a missing one.
bool FileVersionRetriever::getValueFromXMLByPath(const std::string& xml, const std::string& path, std::string& out) {
    out.clear();
    TiXmlDocument document;
    document.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
    std::vector<std::string> names;
    StringUtils::tokenize(path, names, "/");
    if (document.Error() || names.empty()) return false;
    const TiXmlElement* element = document.FirstChildElement(names[0].c_str());
    // Stops at the first name that is not found, leaving element null.
    for (size_t i = 1; element && i < names.size(); ++i) element = element->FirstChildElement(names[i].c_str());
    if (!element) return false;
    const char* text = element->GetText();
    out = text ? text : "";
    return true;
}

void FileVersionRetriever::run() {
    const std::string& href = mProperties.fileHref;
    logDebug("retrieve file version", "start", href);
    prepareRequest(StringUtils::urlEncode(href, true));
    // POSTFIELDS alone would send a POST; this replaces the method word while the body is still
    // sent.
    curl_easy_setopt(mCurl, CURLOPT_CUSTOMREQUEST, "PROPFIND");
    curl_easy_setopt(mCurl, CURLOPT_POSTFIELDS, PROPFIND_BODY);
    curl_easy_setopt(mCurl, CURLOPT_POSTFIELDSIZE, long(std::char_traits<char>::length(PROPFIND_BODY)));
    curl_easy_setopt(mCurl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    CURLcode rc = curl_easy_perform(mCurl);
    curl_easy_setopt(mCurl, CURLOPT_CUSTOMREQUEST, nullptr);
    if (rc != CURLE_OK) {
        logError("retrieve file version", curl_easy_strerror(rc), href);
        fail();
        return;
    }
    long code = responseCode();
    std::string eTag;
    // The XML decides success and the HTTP code is only logged: an error page lacks this path and
    // fails here.
    if (!getValueFromXMLByPath(mResponse, E_TAG_XML_RESPONSE_PATH, eTag)) {
        logRespFailure("retrieve file version", code, href);
        fail();
        return;
    }
    std::string readOnly;
    if (!getValueFromXMLByPath(mResponse, READONLY_XML_RESPONSE_PATH, readOnly)) {
        logRespFailure("retrieve file read only", code, href);
        fail();
        return;
    }
    mProperties.eTag = eTag;
    // The match is exact; any other text counts as writable.
    mProperties.isReadOnly = readOnly == "TRUE";
    logDebug("retrieve file version", "succeed", href);
}

void FileVersionRetriever::onComplete() {
    if (mCompleteCb) mCompleteCb(mProperties, mUserData, getStatus());
}

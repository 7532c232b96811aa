/*
 * Escapes text on its way into a request and picks values out of an answer by searching for fixed
 * markers. FindAttVal and FindListAttVal locate an attribute and share valueInTail for its value,
 * while FindVal and GetNextAttAndVal do their own search. Decoding comes after a value has been
 * cut out, so an escaped marker inside a value cannot end it early.
 */
#include "cli/CXml.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kAttPrefix = "<att id=\"";
constexpr std::string_view kAttSuffix = "\">";
constexpr std::string_view kValPrefix = "<val>";
constexpr std::string_view kValSuffix = "</val>";

struct Entity {
    const char* name;
    char character;
};
// The order is free, since no entity begins with another and so at most one matches at a position.
// xmlEncode has its own switch for the same five pairs; change both together.
const Entity kEntities[] = {{"&apos;", '\''}, {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};

std::string decoded(std::string_view text) {
    std::string out(text);
    xmlDecode(out);
    return out;
}

// FindAttVal over the tail that starts at the attribute's match.
std::string valueInTail(std::string_view tail) {
    if (tail.size() < 6) return std::string();
    size_t open = tail.find(kValPrefix);
    size_t close = tail.find(kValSuffix);
    // The closing marker is searched from the start of the tail, so one lying before the opening
    // marker gives an empty value; the check also keeps the length below from wrapping. With open
    // at 20 and close at 28, the value starts at 25 and has 28 - 20 - 5 = 3 characters.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + kValPrefix.size())
        return std::string();
    return decoded(tail.substr(open + kValPrefix.size(), close - open - kValPrefix.size()));
}

}  // namespace

void CXml::Add(const std::string& text, int kind) {
    if (kind == eMarkup)
        mText += text;
    else if (kind == eText)
        mText += xmlEncode(text);
}

std::string CXml::xmlEncode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Looks at each source character once, so the ampersands written here are not escaped again.
    for (char c : text) {
        switch (c) {
            case '\0':
                return out;
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string CXml::FindAttVal(const std::string& answer, const std::string& name) {
    size_t match = answer.find(std::string(kAttPrefix) + name);
    if (match == std::string::npos) return std::string();
    return valueInTail(std::string_view(answer).substr(match));
}

std::vector<std::string> CXml::FindListAttVal(const std::string& answer, const std::string& name) {
    std::vector<std::string> values;
    const std::string key = std::string(kAttPrefix) + name;
    // Goes on right behind the key and not behind the value, so a matching attribute nested before
    // that value is found too.
    for (size_t at = answer.find(key); at != std::string::npos; at = answer.find(key, at + key.size())) {
        std::string value = valueInTail(std::string_view(answer).substr(at));
        if (!value.empty()) values.push_back(std::move(value));
    }
    return values;
}

std::string CXml::FindVal(const std::string& answer) {
    size_t open = answer.find(kValPrefix);
    if (open == std::string::npos) return std::string();
    size_t start = open + kValPrefix.size();
    if (answer.size() < start + kValSuffix.size()) return std::string();
    size_t close = answer.find(kValSuffix, start);
    if (close == std::string::npos) return std::string();
    return decoded(std::string_view(answer).substr(start, close - start));
}

size_t CXml::GetNextAttAndVal(const std::string& answer, size_t from, std::string& name, std::string& value) {
    // The first test keeps the subtraction from wrapping and also lets a caller pass npos back in,
    // which gives npos again.
    if (from > answer.size() || answer.size() - from < kAttPrefix.size()) return std::string::npos;
    size_t att = answer.find(kAttPrefix, from);
    if (att == std::string::npos) return std::string::npos;
    size_t idStart = att + kAttPrefix.size();
    size_t idEnd = answer.find(kAttSuffix, idStart);
    name = answer.substr(idStart, idEnd == std::string::npos ? std::string::npos : idEnd - idStart);
    if (idEnd == std::string::npos) return std::string::npos;
    size_t val = answer.find(kValPrefix, idEnd);
    if (val == std::string::npos) return std::string::npos;
    size_t valStart = val + kValPrefix.size();
    size_t valEnd = answer.find(kValSuffix, valStart);
    // A value without its closing marker is handed out as the rest of the answer although the
    // result is npos, so npos alone does not mean that value is unchanged.
    value = answer.substr(valStart, valEnd == std::string::npos ? std::string::npos : valEnd - valStart);
    return valEnd;
}

void xmlDecode(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const Entity* hit = nullptr;
        if (text[at] == '&') {
            // compare stops at the end of the text, so a cut-off entity such as &am matches
            // nothing and is copied as it stands, like an ampersand of its own.
            for (const Entity& entity : kEntities)
                if (text.compare(at, strlen(entity.name), entity.name) == 0) hit = &entity;
        }
        if (hit) {
            out += hit->character;
            at += strlen(hit->name);
        } else {
            out += text[at++];
        }
    }
    text.swap(out);
}

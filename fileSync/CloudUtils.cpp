/*
 * Turns file metadata into key=value lines and back, hashes the values of such lines, and splits,
 * joins and checks cloud paths. The digests feed values without keys or line breaks, in line
 * order, to one MD5 context per thread. The two calcMD5MetaDataSync overloads must yield the same
 * digest for the same metadata, so a change to the order or formatting of the lines has to be made
 * in both.
 */
#include "fileSync/CloudUtils.h"

#include "common/Exception.h"
#include "common/StringUtils.h"
#include "fileSync/CloudFile.h"
#include "fileSync/MD5Stream.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

const char* typeText(FSUtils::fileType type) {
    if (type == FSUtils::LINK_TYPE) return "symLink";
    if (type == FSUtils::DIR_TYPE) return "Directory";
    return "file";
}

template <typename Number>
void appendDecimal(std::string& out, Number value) {
    // A 64-bit value needs at most 20 characters, sign included. to_chars adds no terminator,
    // hence the append up to end.ptr.
    char text[24];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
    out.append(text, end.ptr);
}

template <typename Number>
void appendLine(std::string& out, std::string_view key, Number value) {
    out.append(key);
    appendDecimal(out, value);
    out += '\n';
}

// The size, time and type lines, the tail of both stored forms: built by
// hand, since a format's parse per item was a good part of a rescan's cost.
void appendSizeTimeType(std::string& out, const FSUtils::FileInfo& info) {
    appendLine(out, "Size=", static_cast<long long>(info.size));
    appendLine(out, "WriteTime=", info.writeTime);
    out.append("Type=").append(typeText(info.type)) += '\n';
}

std::string threeLines(const FSUtils::FileInfo& info) {
    std::string out;
    out.reserve(64);
    appendSizeTimeType(out, info);
    return out;
}

std::string sixLines(const FSUtils::FileInfo& info) {
    std::string out;
    out.reserve(96);
    // Ids are written signed: 4294967294 becomes -2, and toStruct casts it back to the same id.
    appendLine(out, "Uid=", static_cast<int>(info.uid));
    appendLine(out, "Gid=", static_cast<int>(info.gid));
    appendLine(out, "StMode=", info.mode);
    appendSizeTimeType(out, info);
    return out;
}

std::string fullForm(const FSUtils::FileInfo& info) {
    // An empty blob is written as none and comes back as that text, so writing it again gives the
    // same line.
    const std::string_view blob = info.additionalAttr.empty() ? std::string_view("none") : info.additionalAttr;
    std::string out = sixLines(info);
    out.append("AdditionalAttr=").append(blob) += '\n';
    return out;
}

// The kind a Type line's value names.
FSUtils::fileType kindOf(std::string_view value) {
    // Prefix matches: text after the word is ignored, and a value that is neither word, even an
    // empty one, counts as a file.
    if (value.compare(0, 9, "Directory") == 0) return FSUtils::DIR_TYPE;
    if (value.compare(0, 7, "symLink") == 0) return FSUtils::LINK_TYPE;
    return FSUtils::FILE_TYPE;
}

// The non-empty lines of text, without copies.
std::vector<std::string_view> lineViews(std::string_view text) {
    std::vector<std::string_view> rows;
    for (size_t at = 0; at < text.size();) {
        // The min turns a missing final line break into the end of the text, so the last line
        // still counts. The views point into text and must not outlive it.
        const size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) rows.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return rows;
}

std::string digestHex(const std::string& input) {
    // Every scanned item comes here: a context of the thread's own, made
    // once, instead of one allocated and freed per item.
    thread_local MD5Stream digest;
    try {
        digest.init(nullptr);
        digest.write(const_cast<char*>(input.data()), static_cast<int>(input.size()));
        digest.close();
    } catch (const Exception& e) {
        throw Exception("Failed to calculate md5metaData ", e);
    }
    return StringUtils::hexEncode(reinterpret_cast<const char*>(digest.getDigest()), MD5Stream::kDigestLength);
}

// A line's value as the text's digest reads it: past a run of "=", up to
// the next "=".
std::string_view digestedValue(std::string_view value) {
    const size_t start = value.find_first_not_of('=');
    if (start == std::string_view::npos) return {};
    return value.substr(start, value.find('=', start) - start);
}

}  // namespace

std::string CloudUtils::toString(FSUtils::FileInfo info, std::string, bool withExtendedAttributes) {
    return withExtendedAttributes ? fullForm(info) : sixLines(info);
}

std::string CloudUtils::syncToString(FSUtils::FileInfo info, const std::string&, bool all) {
    return all ? fullForm(info) : threeLines(info);
}

// Apart from hasXattr, fields without a line keep the caller's values, and a later readable line
// with the same key replaces an earlier one's value.
bool CloudUtils::toStruct(const std::string& attributes, FSUtils::FileInfo& info) {
    // Every stored row read back comes here: keys are compared in place and
    // only a number's text is copied for its parser.
    info.hasXattr = false;
    for (const std::string_view line : lineViews(attributes)) {
        // Splitting at the first = keeps later ones in the value, so AdditionalAttr=ab== yields
        // ab== here, while the sync digest takes ab.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == "Uid" || key == "Gid") {
            int n = 0;
            if (std::sscanf(std::string(value).c_str(), "%i", &n) == 1)
                (key == "Uid" ? info.uid : info.gid) = static_cast<uint32_t>(n);
        } else if (key == "StMode") {
            unsigned short mode = 0;
            if (std::sscanf(std::string(value).c_str(), "%hu", &mode) == 1) info.mode = mode;
        } else if (key == "Size") {
            if (value.empty()) continue;
            long long size = 0;
            StringUtils::s2i64(std::string(value), size);
            info.size = static_cast<uint64_t>(size);
        } else if (key == "WriteTime") {
            int time = 0;
            if (StringUtils::s2i(std::string(value), time)) info.writeTime = time;
        } else if (key == "Type") {
            info.type = kindOf(value);
        } else if (key == "AdditionalAttr") {
            info.additionalAttr = std::string(value);
            info.hasXattr = true;
        }
    }
    return true;
}

FSUtils::fileType CloudUtils::typeOf(std::string_view text) {
    FSUtils::fileType type = FSUtils::NO_INFO;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        if (line.compare(0, 5, "Type=") == 0) type = kindOf(line.substr(5));
        at = end + 1;
    }
    return type;
}

// Parsing and writing again fixes the line order and drops unknown keys: with all false,
// Type=file, Size=5, Uid=1, WriteTime=9 becomes Size=5, WriteTime=9, Type=file. A missing line
// comes out with FileInfo's default.
void CloudUtils::normalizeAttributesString(CloudFile* file, bool all) {
    FSUtils::FileInfo info;
    toStruct(file->mAttributes, info);
    file->mAttributes = syncToString(info, file->getFileFullName(), all);
}

std::string CloudUtils::calcMD5MetaData(std::string attributes) {
    std::string input;
    for (const std::string_view line : lineViews(attributes)) {
        // Lines Size=12 and WriteTime=3 feed 123; a line without = feeds nothing.
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos) input.append(line.substr(eq + 1));
    }
    return digestHex(input);
}

std::string CloudUtils::calcMD5MetaDataSync(std::string attributes, bool all) {
    // Every scanned item comes here: the text is read in place, without a
    // copy per line or per value. The kind from the last Type line as
    // toStruct reads it; a value as tokenize splits a line on "=": the
    // second non-empty piece.
    const std::vector<std::string_view> rows = lineViews(attributes);
    // Found in a pass of its own, because the stored forms put WriteTime ahead of the Type line
    // that decides whether it counts.
    bool folder = false;
    for (const std::string_view row : rows) {
        const size_t eq = row.find('=');
        if (eq != std::string_view::npos && row.substr(0, eq) == "Type")
            folder = row.substr(eq + 1).compare(0, 9, "Directory") == 0;
    }
    std::string input;
    for (const std::string_view row : rows) {
        const size_t keyStart = row.find_first_not_of('=');
        if (keyStart == std::string_view::npos) continue;
        const size_t keyEnd = row.find('=', keyStart);
        if (keyEnd == std::string_view::npos) continue;
        const std::string_view key = row.substr(keyStart, keyEnd - keyStart);
        const std::string_view value = digestedValue(row.substr(keyEnd));
        // A folder's time stays out, so its digest holds when only that changes: with all false,
        // size 0 and time 7 feed 0Directory, while a file of size 5 and time 9 feeds 59file.
        const bool fed = key == "Size" || key == "Type" || (key == "WriteTime" && !folder) ||
                         (all && (key == "AdditionalAttr" || key == "Uid" || key == "Gid" || key == "StMode"));
        if (fed) input.append(value);
    }
    return digestHex(input);
}

std::string CloudUtils::calcMD5MetaDataSync(const FSUtils::FileInfo& info, bool all) {
    // A line break in the attribute blob starts lines of its own in the
    // text, which only reading the text sees as the digest does.
    const std::string_view blob = info.additionalAttr.empty() ? std::string_view("none") : info.additionalAttr;
    // With a blob of x, a line break and Uid=5, the text gains a second Uid line whose 5 is hashed
    // last. The short form has no blob, so it skips the check.
    if (all && blob.find('\n') != std::string_view::npos)
        return calcMD5MetaDataSync(syncToString(info, std::string(), all), all);
    std::string input;
    if (all) {
        // This order and these casts mirror the lines of fullForm, or of threeLines when all is
        // false; changing one side alone would make equal metadata look different.
        appendDecimal(input, static_cast<int>(info.uid));
        appendDecimal(input, static_cast<int>(info.gid));
        appendDecimal(input, info.mode);
    }
    appendDecimal(input, static_cast<long long>(info.size));
    if (info.type != FSUtils::DIR_TYPE) appendDecimal(input, info.writeTime);
    input.append(typeText(info.type));
    if (all) input.append(digestedValue(blob));
    return digestHex(input);
}

// folder is changed before path is read for the last time, so the two must not be the same string.
// A leading separator gives an empty folder: /a splits into nothing and a.
void CloudUtils::splitFile(const std::string& path, std::string& folder, std::string& name) {
    const size_t sep = path.rfind(CLOUD_DIR_SEP);
    if (sep == std::string::npos) {
        folder.clear();
        name = path;
        return;
    }
    folder = path.substr(0, sep);
    name = path.substr(sep + 1);
}

std::string CloudUtils::joinFile(const std::string& folder, const std::string& name) {
    // An empty name leaves the separator at the end, a/ for folder a, where getFileFullName gives
    // a.
    return folder.empty() ? name : folder + CLOUD_DIR_SEP + name;
}

bool CloudUtils::isProperAncestor(const std::string& ancestor, const std::string& path) {
    // The length check also guarantees that the index just after the ancestor exists in path.
    if (ancestor.empty() || path.size() <= ancestor.size()) return false;
    return path.compare(0, ancestor.size(), ancestor) == 0 && path[ancestor.size()] == CLOUD_DIR_SEP[0];
}

bool CloudUtils::isSafeCloudRecord(const std::string& path, const std::string& name) {
    // A std::string can carry a NUL in its middle, but C calls taking the name stop there, so the
    // name checked would differ from the one used.
    if (path.find('\0') != std::string::npos || name.find('\0') != std::string::npos) return false;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return false;
    std::vector<std::string> components;
    StringUtils::tokenize(path, components, CLOUD_DIR_SEP);
    for (const std::string& component : components)
        if (component == "..") return false;
    return true;
}

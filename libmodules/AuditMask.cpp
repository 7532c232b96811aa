/*
 * Rewrites command parameters so that sensitive values are replaced before the text is recorded.
 * commandParams is the entry point: it parses the XML, then sends command lines to commandLines, a
 * carried configuration to configDocument, and other parameters through the schema filter. The
 * line masking splits a line into words and asks isSensitive or isSensitiveParam about the values,
 * and both answer true when the lookup fails. The only shared state is the DB pointer, which must
 * outlive the object.
 */
#include "libmodules/AuditMask.h"

#include "common/StringUtils.h"
#include "db/CommandParamMask.h"
#include "db/DB.h"
#include "db/DataSet.h"
#include "db/Field.h"
#include "db/Method.h"
#include "db/SchemaClass.h"

#include <strings.h>

#include <cstring>

#include <vector>

namespace {

const char kMaskedWord[] = "[***sensitive data masked out***]";

// Words as the command line reads them: blank-separated, a double-quoted
// text being one word.
std::vector<std::string> splitWords(const std::string& line) {
    // Quotes stay part of the word, so joining the words again keeps them. For example, set /a "x
    // y" gives three words, the last being "x y" with its quotes.
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ' || line[at] == '\t') {
            ++at;
            continue;
        }
        size_t end;
        if (line[at] == '"') {
            end = line.find('"', at + 1);
            // The end index is one past the closing quote; an unclosed quote takes the rest of the
            // line as one word.
            end = end == std::string::npos ? line.size() : end + 1;
        } else {
            end = line.find_first_of(" \t", at);
            if (end == std::string::npos) end = line.size();
        }
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Answers true for a missing class or an unknown field, so a misspelt field name gets its value
// masked too.
bool sensitiveField(SchemaClass* cls, const std::string& name) {
    if (!cls) return true;
    auto found = cls->fields.find(name);
    return found == cls->fields.end() || found->second.field->sensitive;
}

}  // namespace

std::string AuditMask::commandParams(const std::string& path, const std::string& command,
                                     const std::string& params) {
    if (params.empty()) return params;
    // These two commands carry further text inside their parameter, which needs its own parsing
    // before it can be masked.
    if (strcasecmp(command.c_str(), "debugCmd") == 0 || strcasecmp(command.c_str(), "import") == 0) {
        DataSet param;
        try {
            param = DataSet::fromXML(params);
        } catch (const std::exception&) {
            return kMaskedWord;
        }
        // The order of the cases matters: a plain value is read as command lines only for
        // "debugCmd", so a plain value given to "import" falls through to the last case and is
        // masked whole. An object with "file" but no "content" passes unchanged.
        if (param.isType(DataSet::VAL) && strcasecmp(command.c_str(), "debugCmd") == 0) {
            param.setValue(commandLines(param.value("")).c_str());
        } else if (param.isType(DataSet::OBJ) && param.isExist("content")) {
            DataSet content = param.getAttribute("content");
            if (content.isType(DataSet::VAL)) content.setValue(configDocument(content.value("")).c_str());
        } else if (!param.isType(DataSet::OBJ) || !param.isExist("file")) {
            return kMaskedWord;
        }
        return DataSet::toXML(param, false, true);
    }
    DataSet param;
    try {
        param = DataSet::fromXML(params);
    } catch (const std::exception&) {
        // Not a data set: only the attribute names can tell.
        return params;
    }
    // Masks param in place; the text returned is written anew from it and may differ in layout
    // from what was received.
    filterCommandParams(*mDB, path, command, param);
    return DataSet::toXML(param, false, true);
}

std::string AuditMask::commandLines(const std::string& lines) {
    std::vector<std::string> parts;
    size_t start = 0;
    // A trailing newline yields a final empty part, so "a\nb\n" becomes "a", "b" and "", and
    // joining them restores the newline.
    for (;;) {
        size_t end = lines.find('\n', start);
        parts.push_back(commandLine(lines.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
    return out;
}

std::string AuditMask::commandLine(const std::string& line) {
    std::vector<std::string> words = splitWords(line);
    // With fewer than three words there is at most a verb and a path, hence no value to mask.
    if (words.size() < 3) return line;
    const std::string verb = StringUtils::toLower(words[0]);
    const std::string& path = words[1];
    bool masked = false;
    auto mask = [&](size_t i) {
        words[i] = kMaskedWord;
        masked = true;
    };
    if (verb == "set" || verb == "add") {
        // Three words mean one value for the path itself, asked about with an empty field name.
        // Otherwise pairs start at word 2: in "set /p a 1 b 2" the names are words 2 and 4, the
        // values words 3 and 5.
        if (words.size() == 3) {
            if (isSensitive(path, "")) mask(2);
        } else {
            for (size_t i = 2; i + 1 < words.size(); i += 2)
                if (isSensitive(path, words[i])) mask(i + 1);
        }
    } else if ((verb == "exec" || verb == "dbexec") && words.size() > 3) {
        // The method name takes word 2, so a single value is word 3 and pairs start there.
        if (words.size() == 4) {
            if (isSensitiveParam(path, words[2], "")) mask(3);
        } else {
            for (size_t i = 3; i + 1 < words.size(); i += 2)
                if (isSensitiveParam(path, words[2], words[i])) mask(i + 1);
        }
    }
    // An untouched line is returned exactly as typed; only a masked one is rebuilt, with single
    // blanks between its words.
    if (!masked) return line;
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
    return out;
}

bool AuditMask::isSensitive(const std::string& path, const std::string& field) {
    try {
        if (field.empty()) {
            bool isElement = false;
            Field* at = mDB->getFieldFromPath(path, isElement);
            // A path that leads to a class type is sensitive as well, since one plain value given
            // for a whole object cannot be judged field by field.
            return at->sensitive || at->getType().isClass;
        }
        SchemaClass* cls = classAtPath(*mDB, path);
        if (!cls) {
            // "add" to a list of objects names the element's fields.
            bool isElement = false;
            Field* at = mDB->getFieldFromPath(path, isElement);
            if (at->getType().isArray && at->getType().isClass) cls = at->getType().getClass();
        }
        return sensitiveField(cls, field);
    } catch (const std::exception&) {
        return true;
    }
}

bool AuditMask::isSensitiveParam(const std::string& path, const std::string& method, const std::string& field) {
    try {
        SchemaClass* cls = classAtPath(*mDB, path);
        // A path without a class, or a method without a parameter type, gives nothing to judge the
        // value by, so the answer is true.
        Type* param = cls ? cls->getMethod(method)->param.get() : nullptr;
        if (!param) return true;
        // A lone value has no field to look up; here the parameter's type name decides.
        if (field.empty())
            return param->isClass || strcmp(param->typeName, "password") == 0 ||
                   strcmp(param->typeName, "machine_password") == 0;
        // A field named for a parameter that is not a class passes a null class on, which
        // sensitiveField answers with true.
        return sensitiveField(param->isClass ? param->getClass() : nullptr, field);
    } catch (const std::exception&) {
        return true;
    }
}

// Cuts out the text from the first "<obj" to the end of the last "</obj>", masks it and puts it
// back between the untouched surroundings. The 6 is the length of "</obj>".
std::string AuditMask::configDocument(const std::string& document) {
    // db.xml form: the configuration object inside a "db" element.
    size_t start = document.find("<obj");
    size_t end = document.rfind("</obj>");
    if (start == std::string::npos || end == std::string::npos || end < start) return kMaskedWord;
    DataSet config;
    try {
        config = DataSet::fromXML(document.substr(start, end + 6 - start));
    } catch (const std::exception&) {
        return kMaskedWord;
    }
    // The path "/config" tells the filter where in the schema this object belongs.
    mDB->filterPasswords("/config", config);
    return document.substr(0, start) + DataSet::toXML(config, false, true) + document.substr(end + 6);
}

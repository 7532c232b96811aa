/*
 * Turns JSON text into a tree of JsonValue and back into text. Parsing is recursive descent over
 * one position, mAt: each value's parser starts on its first character and leaves mAt just past
 * its last. Printing visits the variant and appends to a single string, going back through dumpTo
 * for nested values. Arrays and objects are held by shared_ptr, so copies of a value share their
 * contents.
 */
#include "tests/support/JsonValue.h"

#include <cmath>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace {

class Parser {
public:
    explicit Parser(const std::string& text) : mText(text) {}

    JsonValue document() {
        JsonValue value = parseValue();
        skipSpace();
        // Only white space may follow the value: "1 2" fails at position 2 instead of yielding 1.
        if (mAt != mText.size()) fail("text after the document");
        return value;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("JSON: " + what + " at " + std::to_string(mAt) + " in " + mText);
    }

    void skipSpace() {
        while (mAt < mText.size() && std::isspace(static_cast<unsigned char>(mText[mAt]))) ++mAt;
    }

    // Moves mAt only on a full match, so a caller can try one word after another from the same
    // place. At the end of the text the compare sees an empty rest and gives false, which spares
    // callers a length check.
    bool take(const char* word) {
        std::string w(word);
        if (mText.compare(mAt, w.size(), w) != 0) return false;
        mAt += w.size();
        return true;
    }

    // The first character picks the kind. Whatever matches nothing else goes to parseNumber, which
    // is therefore where a stray character is reported.
    JsonValue parseValue() {
        skipSpace();
        if (mAt >= mText.size()) fail("unexpected end");
        char c = mText[mAt];
        if (c == '{') return parseObject();
        if (c == '[') return parseArray();
        if (c == '"') return parseString();
        if (take("true")) return true;
        if (take("false")) return false;
        if (take("null")) return nullptr;
        return parseNumber();
    }

    JsonValue parseObject() {
        JsonValue::Object object;
        ++mAt;
        skipSpace();
        // The empty object is settled before the loop, because each round of the loop demands a
        // key. That also rejects a trailing comma: {"a":1,} fails with "expected a key".
        if (take("}")) return object;
        while (true) {
            skipSpace();
            if (mAt >= mText.size() || mText[mAt] != '"') fail("expected a key");
            std::string key = parseString().asString();
            skipSpace();
            if (!take(":")) fail("expected ':'");
            // A repeated key overwrites the earlier member, so {"a":1,"a":2} keeps 2.
            object[key] = parseValue();
            skipSpace();
            if (take("}")) return object;
            if (!take(",")) fail("expected ',' or '}'");
        }
    }

    JsonValue parseArray() {
        JsonValue::Array array;
        ++mAt;
        skipSpace();
        if (take("]")) return array;
        while (true) {
            // After a comma a value must follow: in [1,] the closing bracket reaches parseNumber
            // and throws.
            array.push_back(parseValue());
            skipSpace();
            if (take("]")) return array;
            if (!take(",")) fail("expected ',' or ']'");
        }
    }

    unsigned hex4() {
        if (mAt + 4 > mText.size()) fail("short \\u escape");
        unsigned value = unsigned(std::strtoul(mText.substr(mAt, 4).c_str(), nullptr, 16));
        mAt += 4;
        return value;
    }

    // Writes a code point as one to four bytes, the lead byte telling the length and each later
    // byte carrying six bits. 0x20AC takes the three-byte branch and gives E2 82 AC.
    static void appendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    JsonValue parseString() {
        ++mAt;
        std::string out;
        while (true) {
            if (mAt >= mText.size()) fail("unterminated string");
            // Going byte by byte is enough for UTF-8 text, as the bytes of a multi-byte character
            // are all 0x80 or above and can't be mistaken for a quote or backslash.
            char c = mText[mAt++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (mAt >= mText.size()) fail("unterminated escape");
            char e = mText[mAt++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && take("\\u")) cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
                appendUtf8(out, cp);
                break;
            }
            // The quote, the backslash and the slash stand for themselves.
            default: out += e;
            }
        }
    }

    JsonValue parseNumber() {
        // strtod finds the number's extent itself and stops at the string's terminating zero at
        // the latest. An end equal to start means that nothing was converted.
        const char* start = mText.c_str() + mAt;
        char* end = nullptr;
        double value = std::strtod(start, &end);
        if (end == start) fail("unexpected character");
        mAt += size_t(end - start);
        return value;
    }

    // A reference, so the text must outlive the parser. JsonValue::parse uses its parser within
    // one expression, and the resulting values own their strings.
    const std::string& mText;
    size_t mAt = 0;
};

void dumpString(const std::string& s, std::string& out) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

// get_if gives null on a mismatch, so the error can name the kind that was wanted. The returned
// reference points into the value passed in.
template <typename T, typename V>
const T& expect(const V& value, const char* kind) {
    if (auto p = std::get_if<T>(&value)) return *p;
    throw std::runtime_error(std::string("JSON value is not ") + kind);
}

}  // namespace

JsonValue JsonValue::parse(const std::string& text) { return Parser(text).document(); }

std::string JsonValue::dump() const {
    std::string out;
    dumpTo(out);
    return out;
}

void JsonValue::dumpTo(std::string& out) const {
    struct Printer {
        std::string& out;
        void operator()(std::nullptr_t) { out += "null"; }
        void operator()(bool b) { out += b ? "true" : "false"; }
        void operator()(double n) {
            char buffer[32];
            // Whole numbers below 1e15 print without point or exponent, 3.0 as 3. Others get 17
            // significant digits, enough to read back the same double: 0.1 prints as
            // 0.10000000000000001.
            if (n == std::floor(n) && std::fabs(n) < 1e15)
                std::snprintf(buffer, sizeof buffer, "%.0f", n);
            else
                std::snprintf(buffer, sizeof buffer, "%.17g", n);
            out += buffer;
        }
        void operator()(const std::string& s) { dumpString(s, out); }
        void operator()(const std::shared_ptr<Array>& array) {
            out += '[';
            for (size_t i = 0; i < array->size(); ++i) {
                if (i) out += ',';
                (*array)[i].dumpTo(out);
            }
            out += ']';
        }
        void operator()(const std::shared_ptr<Object>& object) {
            out += '{';
            bool first = true;
            // The map iterates in key order, so equal objects dump to equal text whatever order
            // they were filled in.
            for (const auto& [key, member] : *object) {
                if (!first) out += ',';
                first = false;
                dumpString(key, out);
                out += ':';
                member.dumpTo(out);
            }
            out += '}';
        }
    };
    std::visit(Printer{out}, mValue);
}

bool JsonValue::asBool() const { return expect<bool>(mValue, "a boolean"); }
double JsonValue::asNumber() const { return expect<double>(mValue, "a number"); }
const std::string& JsonValue::asString() const { return expect<std::string>(mValue, "a string"); }
const JsonValue::Array& JsonValue::asArray() const { return *expect<std::shared_ptr<Array>>(mValue, "an array"); }
const JsonValue::Object& JsonValue::asObject() const { return *expect<std::shared_ptr<Object>>(mValue, "an object"); }

// Gives false for a value that is no object instead of throwing, so get falls back to def there as
// well.
bool JsonValue::has(const std::string& key) const { return isObject() && asObject().count(key) != 0; }

const JsonValue& JsonValue::operator[](const std::string& key) const {
    const Object& object = asObject();
    auto it = object.find(key);
    // The whole object goes into the message, so a failed test shows what was actually received.
    if (it == object.end()) throw std::runtime_error("JSON object has no " + key + ": " + dump());
    return it->second;
}

// def covers only an absent member: one that is present but not a string, null included, throws in
// asString.
std::string JsonValue::get(const std::string& key, const std::string& def) const {
    return has(key) ? (*this)[key].asString() : def;
}

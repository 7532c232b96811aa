#pragma once
// The clients' small XML text tool. As a writer it appends markup or
// escaped text to the text it holds (CTrayIconXml builds request bodies
// with it). As a reader its static scanners pick values out of an answer's
// data-set XML by four fixed markers (`<att id="`, `">`, `<val>`,
// `</val>`) without parsing: an attribute's value is the first `<val>`
// after the attribute's opening marker, wherever it lies. The scanners
// keep no state and accept any bytes.
#include <cstddef>
#include <string>
#include <vector>

class CXml {
public:
    enum ElementType {
        eMarkup = 0,  // appended as it is
        eText = 1,    // appended escaped
    };

    // Any other kind appends nothing.
    void Add(const std::string& text, int kind);
    const std::string& GetXml() const { return mText; }
    void Clear() { mText.clear(); }

    // The five XML entities for their characters, up to the end or the
    // first zero byte.
    static std::string xmlEncode(const std::string& text);

    // The decoded value of the first attribute whose id begins with name
    // (so an earlier attribute with a longer id wins); empty when none.
    static std::string FindAttVal(const std::string& answer, const std::string& name);
    // The decoded values of every attribute whose id begins with name, in
    // document order, without the empty ones.
    static std::vector<std::string> FindListAttVal(const std::string& answer, const std::string& name);
    // The decoded text of the first `<val>` element; empty when none.
    static std::string FindVal(const std::string& answer);
    // From position from: the id of the next attribute and the raw (not
    // decoded) text of the next value. Returns the position of that value's
    // `</val>` for the next call, or npos when no attribute or value
    // follows (value then unchanged; name too when no attribute follows).
    static size_t GetNextAttAndVal(const std::string& answer, size_t from, std::string& name, std::string& value);

private:
    std::string mText;
};

// Replaces the five XML entities in place in one left-to-right pass, so a
// value reads back exactly as the agent wrote it ("&amp;lt;" gives "&lt;").
void xmlDecode(std::string& text);

#pragma once
// Static text helpers used by every module: number, boolean and version
// conversions, splitting and joining, matching and formatting. Parsers answer
// a boolean and never throw.
#include <cstdarg>
#include <string>
#include <vector>

class StringUtils {
public:
    enum compareType { exact = 0, ignoreCase = 1 };

    static std::string i2s(long long n);
    static std::string i642s(long long n);
    static bool s2i(const std::string& text, int& out);
    static bool s2i64(const std::string& text, long long& out);
    static std::string d2s(double d);
    static bool s2d(const std::string& text, double& out);
    static std::string b2s(bool b);
    static bool s2b(const std::string& text, bool& out);
    static std::string ver2s(unsigned long long version);
    static bool s2ver(const std::string& text, unsigned long long& version);

    // printf-style formatting; a non-zero maxLength cuts the result.
    static std::string formatString(int maxLength, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static std::string vformatString(int maxLength, const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));

    static std::string base64Encode(const char* bytes, unsigned length);

    static void tokenize(const std::string& text, std::vector<std::string>& out,
                         const std::string& delimiters);
    template <class It>
    static std::string untokenize(It first, It last, const std::string& separator,
                                  int reserve = 0) {
        std::string joined;
        if (reserve > 0) joined.reserve(static_cast<size_t>(reserve));
        for (It it = first; it != last; ++it) {
            if (it != first) joined += separator;
            joined += *it;
        }
        return joined;
    }

    static bool startsWith(const std::string& text, const std::string& prefix,
                           compareType type = exact);
    static bool endsWith(const std::string& text, const std::string& suffix);
    static bool like(const std::string& subject, const std::string& pattern);
    static std::string replaceChar(const std::string& text, char from, char to);
    static std::string concatPath(const char* folder, const std::string& name);
    static void changeLastElem(std::string& text, char separator, const std::string& element);
    static bool removeLastElem(std::string& text, char separator);
    static bool removeLastElem(std::string& text, char separator, std::string& last);
};

#pragma once
// Static text helpers used by every module: number, boolean and version
// conversions, splitting and joining, validators, base64/hex/URL coding,
// formatting, readable sizes, Unicode-aware comparison, wildcard matching,
// path strings and running commands. Texts are byte strings classified as in
// the "C" locale. Nothing here keeps state (the coding tables are constants),
// so every function may be called from any thread. Parsers and validators
// answer a boolean and never throw.
#include <strings.h>

#include <cstdarg>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// strcasecmp ordering, for maps whose keys ignore letter case.
struct case_insensitive_less {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

// The value of one hexadecimal digit of either case, or 255 for any other byte.
unsigned char hexval(unsigned char c);

class StringUtils {
public:
    enum compareType { exact = 0, ignoreCase = 1 };
    using TemplateVars = std::map<std::string, std::string, case_insensitive_less>;

    // Numbers, booleans and versions.
    static std::string i2s(long long n);
    static std::string i642s(long long n);
    static bool s2i(const std::string& text, int& out);
    static std::string hex2s(int n);
    static bool s2hex(const std::string& text, int& out);
    static bool s2i64(const std::string& text, long long& out);
    static std::string d2s(double d);
    static bool s2d(const std::string& text, double& out);
    static std::string b2s(bool b);
    static bool s2b(const std::string& text, bool& out);
    static std::string ver2s(unsigned long long version);
    static bool s2ver(const std::string& text, unsigned long long& version);
    static bool isVerBefore(unsigned long long version, const std::string& text);

    // Splitting, joining and elements.
    static void tokenize(const std::string& text, std::vector<std::string>& out,
                         const std::string& delimiters);
    static void tokenizeEscaped(const std::string& text, std::vector<std::string>& out,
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
    static std::string removeDelimiters(const std::string& text, const std::string& delimiters);
    static std::string addDelim(const std::string& text, const std::string& delimiter, int n);
    static std::string addStrBeforeChar(const std::string& text, const std::string& insert,
                                        const std::string& characters);
    static void changeLastElem(std::string& text, char separator, const std::string& element);
    static bool removeLastElem(std::string& text, char separator);
    static bool removeLastElem(std::string& text, char separator, std::string& last);
    static bool removeFirstElem(std::string& path, const std::string& delimiters,
                                std::string& first);

    // Comparison and matching.
    static bool endsWith(const std::string& text, const std::string& suffix);
    static bool startsWith(const std::string& text, const std::string& prefix,
                           compareType type = exact);
    static bool like(const std::string& subject, const std::string& pattern);
    // Whole-text glob: "*" any run (slashes included), "?" one byte.
    static bool pattern_match(std::string_view text, std::string_view pattern, bool caseSensitive);
    static int caseInsensitiveDiacriticCmp(const std::string& a, const std::string& b);
    // Counted form, usable as a database collation.
    static int caseInsensitiveDiacriticCmp(int lengthA, const char* a, int lengthB,
                                           const char* b);
    static int caseSensitiveDiacriticCmp(const std::string& a, const std::string& b);
    // Text that is not valid UTF-8 comes back unchanged.
    static std::string convertStrToNFD(const std::string& text);
    static bool isEncodedForMac(const std::string& text);

    // Letter case and replacement.
    static std::string toUpper(const std::string& text);
    static std::string toLower(const std::string& text);
    static std::string toLowerIfRequired(const std::string& text, bool caseSensitive);
    static std::string capitalize(const std::string& text);
    static std::string replaceChar(const std::string& text, char from, char to);
    static std::string replaceString(const std::string& text, const std::string& from,
                                     const std::string& to);
    static std::string trimSpaces(const std::string& text);

    // Validators and canonizers.
    static bool isValidLabel(const std::string& text, unsigned maxLength);
    static bool isValidEmailName(const std::string& text);
    static bool isValidHost(const std::string& text);
    static bool isValidEmail(const std::string& text);
    static bool isValidIpAddress(const std::string& text);
    static bool isValidResourceType(const std::string& text);
    static bool isValidNumber(const std::string& text);
    static bool isValidHostPort(const std::string& text);
    static bool isValidURL(const std::string& text);
    static bool isValidQueryElement(const std::string& text);
    static bool isPrintable(const std::string& text);
    static bool isValidObjName(const std::string& text);
    static std::string canonizeObjName(const std::string& text);
    static std::string canonizeHostName(const std::string& text);
    static bool isValidRAIDName(const std::string& text);

    // Encodings.
    static std::string base64Encode(const char* bytes, unsigned length);
    // Stops at "=" or at the first byte outside the alphabet.
    static std::string base64Decode(const std::string& text);
    static std::string hexEncode(const char* data, unsigned length);
    static std::string buffer2StrHex(const unsigned char* data, unsigned length);
    // Empty on an invalid digit or an odd digit count.
    static std::string hex2ascii(const std::string& text);
    // pathMode keeps "/" as it is; query-part mode escapes it.
    static std::string urlEncode(const std::string& text, bool pathMode);
    // "%xx" escapes; a "+" is a blank in a query or form, a plus sign in a
    // path (plusIsBlank false).
    static void urlDecode(std::string& text, bool plusIsBlank = true);
    // Makes a field safe for a CSV export: a leading formula character is
    // neutralised with single quotes, and a field holding a comma, a quote,
    // a line break or an outer blank is quoted with its quotes doubled
    // (RFC 4180). Other fields stay plain.
    static void secureCSVField(std::string& field);

    // Formatting and readable numbers. A non-zero maxLength cuts the result.
    static std::string formatString(int maxLength, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    static std::string vformatString(int maxLength, const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));
    static std::string humanReadableNum(long long value, long long unit, int decimals);
    static std::string bytes2s(unsigned long long bytes);
    static std::string bigToShortNumber(long long n);
    static std::string convertBytesToReadableSize(unsigned long long bytes);
    // Replaces each "${name}" by its value (names ignore case); a backslash
    // keeps the next character literal. Unfinished placeholders stay as text.
    static std::string createTextFromTemplate(const std::string& templ,
                                              const TemplateVars& variables);

    // Paths.
    static std::string concatPath(const char* directory, const std::string& name);
    // False when ".." climbs above the start of the path.
    static bool sanitizePath(const std::string& path, std::string& out);
    static std::string TranslateToCygpath(const std::string& path, const std::string& prefix);
    static std::string FormatWinPath(const std::string& path);
    static void unix2WinPath(std::string& path);
    // Expands %NAME% from the environment; false (out = text) when one is unset.
    static bool solveWinPath(const std::string& text, std::string& out);

    // Host name and commands.
    static std::string getAgentName(bool asLabel);
    // getAgentName's rules applied to a given host name.
    static std::string agentNameFromHost(const std::string& hostName, bool asLabel);
    // Runs a fixed command line of our own through /bin/sh and answers its
    // output; never build the line from outside input. status receives the
    // wait status, or -1 with the answer "ERROR" when it cannot start.
    static std::string execCommand(const char* command, int* status);
    // The same without a shell: argv[0] is looked up in PATH and every
    // argument reaches the program as it is, so outside values are safe here.
    // Spell a one-element list as std::vector: {"x"} alone picks the shell form.
    static std::string execCommand(const std::vector<std::string>& argv, int* status);
    // A null-terminated array of separately allocated copies; release it
    // with freeArgv.
    static int toArgv(char*** argv, const std::vector<std::string>& args);
    static void freeArgv(char** argv);
};

#pragma once
// Builds firmware image streams byte by byte for the reader's tests and its
// fuzz seeds: ustar members with a correct or deliberately damaged header,
// images of three members with their MD5 trailer, lone zero blocks.
#include "common/StringUtils.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace firmtest {

inline std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    return StringUtils::hexEncode(reinterpret_cast<const char*>(digest), length);
}

enum class Chksum { Standard, LeadingBlanks, EndsInNul, Wrong };

class FirmStreamBuilder {
public:
    FirmStreamBuilder& member(const std::string& name, const std::string& content, Chksum chksum = Chksum::Standard,
                              char typeflag = '0') {
        char header[512] = {};
        std::snprintf(header, 100, "%s", name.c_str());
        std::snprintf(header + 100, 8, "%07o", 0644);
        std::snprintf(header + 108, 8, "%07o", 0);
        std::snprintf(header + 116, 8, "%07o", 0);
        std::snprintf(header + 124, 12, "%011o", static_cast<unsigned>(content.size()));
        std::snprintf(header + 136, 12, "%011o", 1700000000u);
        header[156] = typeflag;
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        if (chksum == Chksum::Wrong) sum += 1;
        char field[9];
        if (chksum == Chksum::LeadingBlanks) std::snprintf(field, sizeof field, "  %05o ", sum);
        else if (chksum == Chksum::EndsInNul) std::snprintf(field, sizeof field, "%07o", sum);
        else std::snprintf(field, sizeof field, "%06o", sum), field[7] = ' ';
        std::memcpy(header + 148, field, 8);
        mBytes.append(header, sizeof header);
        mBytes += content;
        pad();
        return *this;
    }

    // One image: header text, payload under its member name, trailer with
    // the MD5 (trailerExtra follows the MD5 line; md5 overrides the sum).
    FirmStreamBuilder& image(const std::string& headerText, const std::string& payloadName, const std::string& payload,
                             const std::string& md5 = std::string(), const std::string& trailerExtra = std::string()) {
        member("header", headerText);
        member(payloadName, payload);
        member("trailer", "MD5=" + (md5.empty() ? md5Hex(headerText + payload) : md5) + "\n" + trailerExtra);
        return *this;
    }

    FirmStreamBuilder& zeroBlock() {
        mBytes.append(512, '\0');
        return *this;
    }
    FirmStreamBuilder& end() { return zeroBlock().zeroBlock(); }

    const std::string& bytes() const { return mBytes; }

private:
    void pad() {
        if (mBytes.size() % 512) mBytes.append(512 - mBytes.size() % 512, '\0');
    }
    std::string mBytes;
};

inline std::string setupHeader(const std::string& version = "6.1.0.0", const std::string& arch = "OSxX86") {
    return "image_type=setup.dmg\narch=" + arch + "\nboard=Any\nversion=" + version +
           "\ndate=2026-12-01\nguid={00000000-0000-0000-0000-000000000001}\n";
}

}  // namespace firmtest

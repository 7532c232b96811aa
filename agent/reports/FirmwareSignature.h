#pragma once
// The signature an uploaded firmware image must carry before the root
// daemon runs anything out of it: a trailer line "SIG=" with the base64
// signature (SHA-256) over the bytes the trailer's MD5 covers, the image's
// header content followed by its payload, made with the key whose public
// half lies at the FirmwareKey path. Images without the line are unsigned;
// readers of the format ignore the line. Any thread; stateless.
#include <cstdio>
#include <string>

struct zovra_image_t;

class FirmwareSignature {
public:
    // ZOVRA_FIRM_OK when the image in file (as the parser placed it) is
    // signed with the key at keyPath; ZOVRA_FIRM_BAD_SIGN without a key, a
    // signature or a match, ZOVRA_FIRM_IO_FAILURE when the file cannot be
    // read back. The reason goes to the debug trace.
    static int verify(FILE* file, const zovra_image_t& image, const std::string& keyPath);
};

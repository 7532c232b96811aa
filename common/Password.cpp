/*
 * Converts a password between its clear and stored forms with one symmetric cipher pass. The
 * constructor copies the key in force, puts a salt in its first byte and keeps the clear text;
 * getObscured() and unobscure() then both go through RC4Xor(). The key override and the warn-once
 * flag are shared by the process, whereas each object's key copy is its own, so a later
 * setObscuringKey() leaves existing objects unchanged.
 */
#include "common/Password.h"

#include "common/Dlog.h"
#include "common/StringUtils.h"

#include <openssl/rc4.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace {

const char kPrefix[] = "{Z}";
const size_t kKeyLength = 40;
const char kDefaultKey[] = " q7!mz&rupewq3.yoxb8kt5vnhg0fa,jwe2ils9d";
// sizeof counts the terminating zero, hence the minus one.
static_assert(sizeof kDefaultKey - 1 == kKeyLength, "obscuring key is 40 bytes");
const char kKeyEnv[] = "ZOVRA_OBSCURE_KEY";

std::mutex gKeyLock;
std::string gKeyOverride;
std::atomic<bool> gWarnedBadEnvKey{false};

char freshSalt() { return static_cast<char>((rand() / 17) & 0xFF); }

}  // namespace

Password::Password(const std::string& stored) : mKey(obscuringKey()) {
    // Stays in use for clear input; unobscure() replaces it with the stored salt.
    mKey[0] = freshSalt();
    if (isObscured(stored))
        unobscure(stored);
    else
        mClear = stored;
}

bool Password::isObscured(const std::string& text) { return text.compare(0, 3, kPrefix) == 0; }

std::string Password::getObscured() const {
    // One byte more than the text: "abc" gives the salt and 3 cipher bytes, 4 in all before
    // base64.
    std::string buffer(mClear.size() + 1, '\0');
    buffer[0] = mKey[0];
    if (!mClear.empty()) RC4Xor(mClear, &buffer[1]);
    return kPrefix + StringUtils::base64Encode(buffer.data(), static_cast<unsigned>(buffer.size()));
}

void Password::unobscure(const std::string& text) {
    mClear.clear();
    if (!isObscured(text)) return;
    const std::string raw = StringUtils::base64Decode(text.substr(3));
    if (raw.empty()) return;
    // A lone byte is the salt of an empty password; keeping it makes the
    // stored text come back unchanged when written again.
    mKey[0] = raw[0];
    if (raw.size() == 1) return;
    mClear.resize(raw.size() - 1);
    RC4Xor(raw.substr(1), &mClear[0]);
}

void Password::RC4Xor(const std::string& text, char* out) const {
    if (text.empty()) return;
    RC4_KEY state;
    // The cipher state starts anew on each call, so running the output through again with the same
    // salt restores the text.
    RC4_set_key(&state, static_cast<int>(mKey.size()),
                reinterpret_cast<const unsigned char*>(mKey.data()));
    RC4(&state, text.size(), reinterpret_cast<const unsigned char*>(text.data()),
        reinterpret_cast<unsigned char*>(out));
}

bool Password::setObscuringKey(const std::string& key) {
    if (!key.empty() && key.size() != kKeyLength) return false;
    std::lock_guard<std::mutex> lock(gKeyLock);
    gKeyOverride = key;
    return true;
}

std::string Password::obscuringKey() {
    {
        std::lock_guard<std::mutex> lock(gKeyLock);
        if (!gKeyOverride.empty()) return gKeyOverride;
    }
    const char* fromEnv = getenv(kKeyEnv);
    if (fromEnv && *fromEnv) {
        if (std::string(fromEnv).size() == kKeyLength) return fromEnv;
        // exchange() returns the old value, so only the first caller to get here logs.
        if (!gWarnedBadEnvKey.exchange(true))
            DlogFunc(DLOG_WARNING, "%s is not %zu bytes long, using the default key", kKeyEnv,
                     kKeyLength);
    }
    return kDefaultKey;
}

const char* Password::defaultObscuringKey() { return kDefaultKey; }

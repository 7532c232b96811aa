/*
 * Copies a stream byte by byte into a string while a state machine follows the markup and counts
 * open elements. read() hands each byte to step(), which moves mState and answers whether to take
 * the next byte, look at the same one again or end; entityStep() does this for character
 * references. mDepth rises at a start tag and falls at an end tag or a self-closing one, and its
 * return to 0 ends the reading. Nothing sets the state back afterwards, so a reader serves one
 * document.
 */
#include "db/XMLDocumentReader.h"

#include "common/StringUtils.h"
#include "db/DBException.h"

#include <cctype>
#include <cstring>

namespace {

// The library's character classes (bytes from 127 up count as letters).
bool isWhite(int c) { return isspace(static_cast<unsigned char>(c)) || c == '\n' || c == '\r'; }
bool isAlpha(int c) { return c < 127 ? isalpha(c) != 0 : true; }
bool isAlphaNum(int c) { return c < 127 ? isalnum(c) != 0 : true; }
bool isNameStart(int c) { return isAlpha(c) || c == '_'; }
bool isNameChar(int c) { return isAlphaNum(c) || c == '_' || c == '-' || c == '.' || c == ':'; }
bool isHex(int c) { return isxdigit(c) != 0; }

bool startsWith(const char* whole, const std::string& part) {
    return strncmp(whole, part.c_str(), part.size()) == 0;
}

const char* const kDeclKeys[] = {"version", "encoding", "standalone"};

}  // namespace

XMLDocumentReader::XMLDocumentReader(int maxDepth) : mMaxDepth(maxDepth) {}

std::string XMLDocumentReader::read(std::istream& in) {
    std::string text;
    static const unsigned char kBom[] = {0xEF, 0xBB, 0xBF};
    std::string head;
    // Takes bytes only while they match the mark. A partial match is kept in head and replayed
    // below: after EF BB and then "a", both bytes reach the text before the "a".
    while (head.size() < 3 && in.peek() == kBom[head.size()])
        head += static_cast<char>(in.get());
    if (head.size() == 3) head.clear();

    size_t pending = 0;
    for (;;) {
        int c;
        if (pending < head.size()) {
            // The cast keeps bytes from 128 up positive, so none can be mistaken for EOF.
            c = static_cast<unsigned char>(head[pending++]);
        } else {
            c = in.get();
            // The parser reads a C string: a NUL inside the document would
            // silently cut it there.
            if (c == 0 && (mDepth > 0 || mState != DOC))
                throw DBException("Invalid xml document - a NUL byte inside the document");
            if (c == 0) c = EOF;
        }
        if (c != EOF) text += static_cast<char>(c);
        Step s;
        // AGAIN means the state changed without using up the byte, so the new state must judge the
        // same one.
        while ((s = step(c)) == AGAIN) {
        }
        if (s == DONE || s == STOP || c == EOF) break;
    }
    return text;
}

void XMLDocumentReader::openElement() {
    // Counted at the first byte of the name, so a self-closing element counts too. With a limit of
    // 2, "<a><b><c" throws at the "c".
    ++mDepth;
    if (mDepth > mMaxSeen) mMaxSeen = mDepth;
    if (mDepth > mMaxDepth)
        throw DBException(StringUtils::formatString(
                              0, "Invalid xml document - elements nested deeper than %d levels",
                              mMaxDepth)
                              .c_str());
}

XMLDocumentReader::Step XMLDocumentReader::step(int c) {
    // Where comments, CDATA, unknown nodes and the declaration return to, as they can stand inside
    // or outside the top element.
    const State outer = mDepth > 0 ? CONTENT : DOC;
    switch (mState) {
    case DOC:
        if (c == EOF) return STOP;
        if (isWhite(c)) return NEXT;
        if (c != '<') return STOP;  // the parser ends the document at text
        mMarkup.clear();
        mState = MARKUP;
        return NEXT;
    case CONTENT:
        if (c == EOF) return STOP;
        if (c == '<') {
            mMarkup.clear();
            mState = MARKUP;
        } else if (c == '&') {
            mEntityReturn = CONTENT;
            mState = AMP;
        }
        return NEXT;
    case MARKUP:
        if (c == EOF) return STOP;
        if (mMarkup.empty()) {
            // Outside any element "</" closes nothing, so it falls through to UNKNOWN and mDepth
            // can not go below 0.
            if (c == '/' && mDepth > 0) {
                mState = END_TAG;
                return NEXT;
            }
            if (c == '!' || c == '?') {
                mMarkup += static_cast<char>(c);
                return NEXT;
            }
            if (isNameStart(c)) {
                openElement();
                mState = TAG_NAME;
                return NEXT;
            }
            mState = UNKNOWN;
            return AGAIN;
        }
        // Only the declaration is matched without regard to case: "<?XML" is one, but "<![cdata["
        // becomes an unknown node.
        mMarkup += static_cast<char>(mMarkup[0] == '?' ? tolower(c) : c);
        if (mMarkup[0] == '!') {
            if (mMarkup == "!--") {
                mState = COMMENT;
                mMatched = 0;
                return NEXT;
            }
            if (mMarkup == "![CDATA[") {
                mState = CDATA;
                mMatched = 0;
                return NEXT;
            }
            // The arguments are swapped on purpose: this asks whether the bytes so far are a
            // beginning of the marker. "!-" waits for more, while "!D" goes to UNKNOWN.
            if (startsWith("!--", mMarkup) || startsWith("![CDATA[", mMarkup)) return NEXT;
        } else {
            if (mMarkup == "?xml") {
                mState = DECL;
                return NEXT;
            }
            if (startsWith("?xml", mMarkup)) return NEXT;
        }
        mState = UNKNOWN;
        // The byte is looked at again because it may be the ">" that ends the node, as in "<!>".
        return AGAIN;
    case TAG_NAME:
        if (c != EOF && isNameChar(c)) return NEXT;
        mState = TAG;
        return AGAIN;
    case TAG:
        if (c == EOF) return STOP;
        if (isWhite(c)) return NEXT;
        if (c == '/') {
            mState = TAG_SLASH;
            return NEXT;
        }
        if (c == '>') {
            mState = CONTENT;
            return NEXT;
        }
        if (!isNameStart(c)) return STOP;
        mInDecl = false;
        mState = ATTR_NAME;
        return NEXT;
    case TAG_SLASH:
    case END_TAG:
        if (c == EOF) return STOP;
        // An end tag runs to its ">" whatever its name, which is not compared here; after the
        // slash of a start tag only ">" may follow.
        if (c != '>') return mState == END_TAG ? NEXT : STOP;
        --mDepth;
        mState = CONTENT;
        return mDepth == 0 ? DONE : NEXT;
    case ATTR_NAME:
        if (c != EOF && isNameChar(c)) return NEXT;
        mState = ATTR_EQ;
        return AGAIN;
    case ATTR_EQ:
        if (c == EOF) return STOP;
        if (isWhite(c)) return NEXT;
        if (c != '=') return STOP;
        mState = ATTR_VALUE;
        return NEXT;
    case ATTR_VALUE:
        if (c == EOF) return STOP;
        if (isWhite(c)) return NEXT;
        if (c == '"' || c == '\'') {
            mQuote = static_cast<char>(c);
            mState = ATTR_QUOTED;
            return NEXT;
        }
        // The first byte is judged again by the unquoted rules, so a ">" right after "=" ends an
        // empty value.
        mState = ATTR_UNQUOTED;
        return AGAIN;
    case ATTR_QUOTED:
        if (c == EOF) return STOP;
        if (c == mQuote) {
            mState = afterValue();
        } else if (c == '&') {
            mEntityReturn = ATTR_QUOTED;
            mState = AMP;
        }
        return NEXT;
    case ATTR_UNQUOTED:
        if (c == EOF || c == '"' || c == '\'') return STOP;
        if (isWhite(c) || c == '/' || c == '>') {
            mState = afterValue();
            // The ending byte belongs to the tag or declaration: a "/" or ">" still has to be
            // acted on there.
            return AGAIN;
        }
        return NEXT;
    case COMMENT:
    case CDATA: {
        if (c == EOF) return STOP;
        const char dash = mState == COMMENT ? '-' : ']';
        if (c == dash) {
            // Stays at 2 for longer runs, so "--->" ends a comment as "-->" does. The count starts
            // at 0 after the opening marker, whose own dashes therefore do not end "<!-->".
            if (mMatched < 2) ++mMatched;
        } else if (c == '>' && mMatched == 2) {
            mState = outer;
        } else {
            mMatched = 0;
        }
        return NEXT;
    }
    case UNKNOWN:
        if (c == EOF) return STOP;
        if (c == '>') mState = outer;
        return NEXT;
    case DECL:
        if (c == EOF) return STOP;
        if (c == '>') {
            mInDecl = false;
            mState = outer;
            return NEXT;
        }
        if (isWhite(c)) return NEXT;
        mMarkup.clear();
        mState = DECL_KEY;
        return AGAIN;
    case DECL_KEY:
        if (c == EOF) return STOP;
        mMarkup += static_cast<char>(tolower(c));
        // Whole keys are tested before beginnings, because a whole key also passes the prefix test
        // below and would never be recognised.
        for (const char* key : kDeclKeys) {
            if (mMarkup == key) {
                // Makes afterValue() lead back to the declaration instead of a start tag.
                mInDecl = true;
                mState = ATTR_NAME;
                return NEXT;
            }
        }
        for (const char* key : kDeclKeys)
            if (startsWith(key, mMarkup)) return NEXT;
        // Also takes the closing "?": it is skipped as an item, then the ">" goes back to DECL and
        // ends the declaration.
        mState = DECL_SKIP;
        return AGAIN;
    case DECL_SKIP:
        if (c == EOF) return STOP;
        if (c == '>' || isWhite(c)) {
            mState = DECL;
            return AGAIN;
        }
        return NEXT;
    case AMP:
    case AMP_HASH:
    case AMP_HEX:
    case AMP_DEC:
        return entityStep(c);
    }
    return STOP;
}

// Character references as the library reads them: it looks for the first
// ";" and accepts when the bytes between it and the last "x" (hexadecimal)
// or "#" (decimal) before it are digits, swallowing everything in between.
XMLDocumentReader::Step XMLDocumentReader::entityStep(int c) {
    switch (mState) {
    case AMP:
        if (c == '#') {
            mState = AMP_HASH;
            return NEXT;
        }
        // Named references such as "&amp;" need no tracking. The byte is judged again since it may
        // be a "<" or the closing quote.
        mState = mEntityReturn;
        return AGAIN;
    case AMP_HASH:
        if (c == EOF) {
            mState = mEntityReturn;
            return AGAIN;
        }
        // No digit has been seen yet, but an empty tail counts as valid, so "&#;" is accepted.
        mTailOk = true;
        if (c == 'x') {
            mState = AMP_HEX;
            return NEXT;
        }
        mState = AMP_DEC;
        return AGAIN;
    default: {
        if (c == EOF) return STOP;
        const bool hex = mState == AMP_HEX;
        if (c == ';') {
            // In "&#z#65;" the "z" clears mTailOk and the second "#" sets it again, so the
            // reference passes; "&#z;" stops here.
            if (!mTailOk) return STOP;
            mState = mEntityReturn;
        } else if (c == (hex ? 'x' : '#')) {
            mTailOk = true;
        } else if (!(hex ? isHex(c) : isdigit(c) != 0)) {
            // Even a "<" only spoils the tail here: inside a reference it opens no element and
            // leaves the depth alone.
            mTailOk = false;
        }
        return NEXT;
    }
    }
}

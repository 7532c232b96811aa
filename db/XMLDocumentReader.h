#pragma once
// Reads the text of one XML document up to the end of its first top-level
// element, so that the XML library only ever parses a document whose
// nesting is known to stay within a bound. The library's parser recurses
// once per nested element; a crafted document could otherwise exhaust the
// stack. The reader follows the library's own reading rules (with
// byte-wise "legacy" encoding, which the caller must pass to the parser),
// so the depth it counts is the depth the parser will reach.
//
// Where the library would stop with a parse error, reading stops too and
// the text up to and including the offending byte is returned: the parser
// then reports its own error. A byte 0 before the document ends the text,
// as it does for the parser; one inside it is refused. A leading UTF-8
// byte-order mark is dropped.
//
// One reader per document; not shared between threads.
#include <istream>
#include <string>

class XMLDocumentReader {
public:
    explicit XMLDocumentReader(int maxDepth);

    // Reads from the stream; what follows the first top-level element stays
    // unread. Throws DBException "Invalid xml document - ..." when the
    // nesting goes deeper than maxDepth or a NUL byte stands inside.
    std::string read(std::istream& in);

    int maxDepthSeen() const { return mMaxSeen; }

private:
    enum State {
        DOC,             // outside the top element
        CONTENT,         // text inside an element
        MARKUP,          // after "<", before the kind of node is known
        TAG_NAME,
        TAG,             // between the attributes of a start tag
        TAG_SLASH,       // after "/" inside a start tag
        ATTR_NAME,
        ATTR_EQ,         // after an attribute name, before "="
        ATTR_VALUE,      // after "=", before the value
        ATTR_QUOTED,
        ATTR_UNQUOTED,
        END_TAG,
        COMMENT,
        CDATA,
        UNKNOWN,         // "<!...>" and other unknown nodes, up to ">"
        DECL,            // inside "<?xml", between its items
        DECL_KEY,        // an item that may be version, encoding or standalone
        DECL_SKIP,       // an item the library reads over
        AMP,             // after "&" in text or a quoted value
        AMP_HASH,        // after "&#"
        AMP_HEX,         // after "&#x"
        AMP_DEC,
    };
    enum Step { NEXT, AGAIN, DONE, STOP };

    Step step(int c);
    Step entityStep(int c);
    // After an attribute value: back to the start tag or the declaration.
    State afterValue() const { return mInDecl ? DECL : TAG; }
    void openElement();

    int mMaxDepth;
    int mMaxSeen = 0;
    State mState = DOC;
    State mEntityReturn = CONTENT;
    int mDepth = 0;
    bool mInDecl = false;
    char mQuote = 0;
    bool mTailOk = false;  // the digits after the last reset char are valid
    std::string mMarkup;   // bytes after "<" (or of a declaration item)
    unsigned mMatched = 0; // end-marker bytes matched (comment, CDATA)
};

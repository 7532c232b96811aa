/*
 * Turns the callbacks of a serialize walk into indented text. line() ends a line and leaves the
 * next indentation pending, and indent() writes it, so text that continues a line gets none.
 */
#include "db/PrettyPrint.h"

void PrettyPrint::line() {
    mText += "\r\n";
    mIndentPending = true;
}

void PrettyPrint::indent() {
    if (mDepth > 0) mText.append(static_cast<size_t>(mDepth) * 3, ' ');
    mIndentPending = false;
}

void PrettyPrint::objectStart(bool, const char* className, const char* uuid) {
    line();
    indent();
    mText += "{";
    line();
    ++mDepth;
    indent();
    if (className) {
        mText += "type: ";
        mText += className;
        line();
        indent();
    }
    if (uuid) {
        mText += "uuid: ";
        mText += uuid;
        line();
    }
}

void PrettyPrint::objectEnd(bool) {
    --mDepth;
    line();
    indent();
    mText += "} ";
}

void PrettyPrint::attributeStart(const std::string& id, bool first) {
    if (!first) line();
    // objectStart() has normally indented for the first member already. After a uuid line the
    // indentation is still pending, so it is written here.
    if (!first || mIndentPending) indent();
    mText += id;
    mText += ":";
}

void PrettyPrint::attributeEnd(const std::string&, bool) {}

void PrettyPrint::value(const std::string& text, bool) {
    if (mIndentPending) indent();
    mText += " \"";
    mText += text;
    mText += "\"";
}

void PrettyPrint::listStart() {
    line();
    indent();
    mText += "[";
    line();
    ++mDepth;
    indent();
}

void PrettyPrint::listEnd() {
    // Lowered before indenting, so the bracket lines up with its opening one.
    --mDepth;
    line();
    indent();
    mText += "] ";
}

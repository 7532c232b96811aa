#pragma once
// The XML library decodes a character reference such as "&#x0;" into a NUL
// byte, and every copy of its tree cuts the text there: a value would lose
// its tail without a word. Readers check a parsed document with this before
// they copy it.
class TiXmlNode;

// Throws DBException "A value can not hold a NUL byte" when a text or an
// attribute value under node holds one.
void refuseNulBytes(const TiXmlNode* node);

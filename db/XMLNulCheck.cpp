/*
 * Walks a parsed tree depth first, testing each node's own text and an element's attribute values,
 * and throws at the first NUL found.
 */
#include "db/XMLNulCheck.h"

#include "db/DBException.h"

#include <tinyxml.h>

#include <string>

void refuseNulBytes(const TiXmlNode* node) {
    const bool nul = node->ValueStr().find('\0') != std::string::npos;
    if (nul) throw DBException("A value can not hold a NUL byte");
    // Null for nodes that are not elements, which have no attributes.
    if (const TiXmlElement* e = node->ToElement()) {
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next())
            if (a->ValueStr().find('\0') != std::string::npos)
                throw DBException("A value can not hold a NUL byte");
    }
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
        refuseNulBytes(child);
}

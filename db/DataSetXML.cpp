// The XML form of data sets: the printer, the readers, the event walk with
// its structural check, and the depth-first scan with the index builder.
#include "common/Dlog.h"
#include "db/DataSet.h"
#include "db/DataSetSerializer.h"
#include "db/DataSetTree.h"
#include "db/DataSetVisitor.h"
#include "db/XMLDocumentReader.h"
#include "db/XMLNulCheck.h"

#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <strings.h>
#include <vector>

namespace {

const char* const kNamespace = "urn:zovra:dataset";

// An empty text answers false, so it is printed as nothing rather than as an empty CDATA section.
// The loop variable is unsigned because isspace is undefined for negative char values.
bool isWhitespaceOnly(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!(isspace(c) || c == '\n' || c == '\r')) return false;
    return true;
}

// The printing rule of both XML forms: compact (no unit, no line end) or
// indented (four spaces, "\n").
class Printer {
public:
    // Passing null for ns suppresses the xmlns attribute. The pointer is kept, not copied, so the
    // text must outlive the printer.
    Printer(bool indented, const char* ns)
        : mUnit(indented ? "    " : ""), mLineEnd(indented ? "\n" : ""), mNamespace(ns) {}

    // Recurses through node() for the children, with depth counting the levels below the printed
    // top. Depth 0 also marks the one element that may carry xmlns, so a nested call must pass a
    // larger depth.
    void element(const TiXmlElement* e, int depth) {
        indent(depth);
        mOut += '<';
        mOut += e->Value();
        if (depth == 0 && mNamespace) {
            mOut += " xmlns=";
            quoted(mNamespace);
        }
        for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) {
            mOut += ' ';
            escape(a->Name());
            mOut += '=';
            quoted(a->Value());
        }
        const TiXmlNode* first = e->FirstChild();
        if (!first) {
            mOut += " />";
            mOut += mLineEnd;
            return;
        }
        // A text that is the only child stays on the line of its tags, because in the indented
        // form a line end or indent next to it would become part of the value. So <val>x</val>
        // looks the same in both forms.
        const TiXmlText* onlyText = first->NextSibling() ? nullptr : first->ToText();
        if (onlyText) {
            mOut += '>';
            text(onlyText);
        } else {
            mOut += '>';
            mOut += mLineEnd;
            for (const TiXmlNode* n = first; n; n = n->NextSibling()) node(n, depth + 1);
            indent(depth);
        }
        mOut += "</";
        mOut += e->Value();
        mOut += '>';
        mOut += mLineEnd;
    }

    std::string& out() { return mOut; }

private:
    // Node kinds not tested here, such as an XML declaration, print nothing.
    void node(const TiXmlNode* n, int depth) {
        if (const TiXmlElement* e = n->ToElement()) {
            element(e, depth);
        } else if (const TiXmlText* t = n->ToText()) {
            indent(depth);
            text(t);
            mOut += mLineEnd;
        } else if (const TiXmlComment* c = n->ToComment()) {
            indent(depth);
            mOut += "<!--";
            mOut += c->Value();
            mOut += "-->";
            mOut += mLineEnd;
        } else if (const TiXmlUnknown* u = n->ToUnknown()) {
            indent(depth);
            mOut += '<';
            mOut += u->Value();
            mOut += '>';
            mOut += mLineEnd;
        }
    }

    // A text made only of whitespace goes into a CDATA section: the parser
    // drops such a text otherwise, and the value would come back empty.
    void text(const TiXmlText* t) {
        const std::string& value = t->ValueStr();
        // A "]]>" would end a section early, and a split section reads back
        // as two texts of which a value keeps the first: such a text is
        // written escaped (it cannot be whitespace only).
        const bool section = t->CDATA() && value.find("]]>") == std::string::npos;
        // A value of two spaces becomes <![CDATA[  ]]>, while "a b" from an ordinary text is
        // written through escape().
        if (section || isWhitespaceOnly(value)) {
            mOut += "<![CDATA[";
            mOut += value;
            mOut += "]]>";
        } else {
            escape(value.c_str());
        }
    }

    // The quote character is chosen by content, but escape() also replaces both kinds of quote, so
    // no value can end its attribute early: a"b is written as 'a&quot;b'.
    void quoted(const char* value) {
        const char quote = strchr(value, '"') ? '\'' : '"';
        mOut += quote;
        escape(value);
        mOut += quote;
    }

    // Every "&" is escaped, so no text can turn into a character reference.
    void escape(const char* text) {
        // Read as unsigned so that bytes from 128 up, as in UTF-8 sequences, are not taken for
        // negative numbers below 32; they are copied unchanged.
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
            switch (*p) {
            case '&': mOut += "&amp;"; break;
            case '<': mOut += "&lt;"; break;
            case '>': mOut += "&gt;"; break;
            case '"': mOut += "&quot;"; break;
            case '\'': mOut += "&apos;"; break;
            default:
                if (*p < 32) {
                    // The longest reference, such as &#x1F;, has six characters and a terminator,
                    // which fits the eight bytes. A line feed (10) becomes &#x0A;.
                    char ref[8];
                    snprintf(ref, sizeof ref, "&#x%02X;", *p);
                    mOut += ref;
                } else {
                    mOut += static_cast<char>(*p);
                }
            }
        }
    }

    void indent(int depth) {
        for (int i = 0; i < depth; ++i) mOut += mUnit;
    }

    const char* mUnit;
    const char* mLineEnd;
    const char* mNamespace;
    std::string mOut;
};

// Parses text read by XMLDocumentReader. The padding keeps the parser, which
// may step one byte past the end of a cut-off text, inside the buffer.
void parse(TiXmlDocument& doc, const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.resize(text.size() + 8, '\0');
    // Naming the legacy encoding stops TinyXML from choosing one by a byte order mark or the
    // declaration, so bytes are taken one by one as they stand.
    doc.Parse(buffer.data(), nullptr, TIXML_ENCODING_LEGACY);
}

// The side table is keyed by element address, so its entries must go before RemoveChild destroys
// the node; otherwise a later element at the same address could pick up a stale entry. The name is
// logged first for the same reason: value points into the node. A null tree means there is no
// table to update.
void removeNode(DataSetTree* tree, TiXmlNode* parent, TiXmlNode* node) {
    const char* value = node->Value();
    DlogFunc(DLOG_DEBUG, "Node '%s' was removed\n", value && *value ? value : "Unknown");
    if (tree && node->ToElement()) tree->forget(node->ToElement());
    parent->RemoveChild(node);
}

bool walk(DataSetTree* tree, TiXmlNode* node, DataSet::Serializer* s,
          std::set<std::string>* names, bool first);

// Walks the children in order and removes each one that walk() turns down. The next sibling is
// fetched before the call because the child may be gone after it. Passing null for names, as for a
// list, switches the check for repeated member names off.
void walkChildren(DataSetTree* tree, TiXmlElement* e, DataSet::Serializer* s,
                  std::set<std::string>* names) {
    TiXmlNode* firstChild = e->FirstChild();
    for (TiXmlNode* child = firstChild; child;) {
        TiXmlNode* next = child->NextSibling();
        if (!walk(tree, child, s, names, child == firstChild)) removeNode(tree, e, child);
        child = next;
    }
}

// Sends the events of one node and its subtree to the serializer. False means the node repeats a
// member name already in names and the caller must remove it; this is decided before
// attributeStart, so the serializer hears nothing of it. With members a, b, a the third is dropped
// and the first a stays. Nodes that are not elements send no event and are kept. Structural errors
// surface as exceptions, either from here or from the serializer.
bool walk(DataSetTree* tree, TiXmlNode* node, DataSet::Serializer* s,
          std::set<std::string>* names, bool first) {
    TiXmlElement* e = node->ToElement();
    if (!e) return true;
    const char* name = e->Value();
    if (strcasecmp(name, "obj") == 0) {
        s->objectStart(first, e->Attribute(DataSet::CLASS_ATTRIBUTE),
                       e->Attribute(DataSet::UUID_ATTRIBUTE));
        // Each object gets its own set, so a nested object may reuse the member names of the one
        // around it.
        std::set<std::string> members;
        walkChildren(tree, e, s, &members);
        s->objectEnd(first);
    } else if (strcasecmp(name, "att") == 0) {
        const char* id = e->Attribute("id");
        if (!id) throw DBException((std::string("Attribute ") + name + " has no id").c_str());
        if (names && !names->insert(id).second) return false;
        const std::string member = id;
        s->attributeStart(member, first);
        // A member holds one value: its first child node is walked and all later siblings are
        // removed from the tree. A member without children still gets its start and end events.
        if (TiXmlNode* child = e->FirstChild()) {
            bool keep = walk(tree, child, s, nullptr, true);
            for (TiXmlNode* later = child->NextSibling(); later;) {
                TiXmlNode* next = later->NextSibling();
                removeNode(tree, e, later);
                later = next;
            }
            if (!keep) removeNode(tree, e, child);
        }
        s->attributeEnd(member, first);
    } else if (strcasecmp(name, "list") == 0) {
        s->listStart();
        walkChildren(tree, e, s, nullptr);
        s->listEnd();
    } else if (strcasecmp(name, "val") == 0) {
        // An empty <val/> has no text node and is reported as an empty string, not as a missing
        // value.
        const TiXmlNode* text = e->FirstChild();
        s->value(text && text->ToText() ? text->ValueStr() : std::string(), first);
    } else {
        throw DBException((std::string("Unknown XML element ") + name).c_str());
    }
    return true;
}

}  // namespace

// ------------------------------------------------------------------ Writer

std::string DataSet::toXML(DataSet ds, bool withNamespace, bool indented) {
    if (!ds.mCur) return std::string();
    Printer printer(indented, withNamespace ? kNamespace : nullptr);
    printer.element(ds.mCur, 0);
    // The printer is about to be destroyed, so its buffer is moved out rather than copied.
    return std::move(printer.out());
}

// ----------------------------------------------------------------- Readers

DataSet DataSet::fromXML(const std::string& text, bool buildIndex) {
    std::istringstream in(text);
    return deserialize(&in, buildIndex);
}

// Reads, parses, copies, checks and indexes, in that order. An empty document or one without a
// root element gives NullDataSet, while other parse errors and structural errors throw, so a
// caller has to handle both outcomes.
DataSet DataSet::deserialize(std::istream* in, bool buildIndex) {
    XMLDocumentReader reader(MAX_XML_DEPTH);
    std::string text = reader.read(*in);
    TiXmlDocument doc;
    parse(doc, text);
    if (doc.Error()) {
        if (doc.ErrorId() == TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY) return NullDataSet;
        throw DBException((std::string("Invalid xml document - ") + doc.ErrorDesc()).c_str());
    }
    TiXmlElement* top = doc.RootElement();
    if (!top) return NullDataSet;
    refuseNulBytes(top);
    // The document destroys its own elements when it goes out of scope, so the result is built on
    // a clone.
    DataSet result(top->Clone()->ToElement());
    if (!result.mCur) return result;
    Validator validator;
    // This pass also removes repeated members and surplus member values. It runs before the
    // indexes are built so that they are filled from the final tree.
    result.serialize(&validator);
    if (buildIndex) {
        BuildIndex builder;
        scanDepthFirst(result, builder);
    }
    return result;
}

// Reports failure by a log line and NullDataSet instead of throwing. It runs neither the Validator
// nor BuildIndex, so the result has had no structural check and its lists carry no index.
DataSet DataSet::LoadFile(const std::string& path) {
    try {
        std::ifstream file(path, std::ios::binary);
        std::string text;
        if (file) text = XMLDocumentReader(MAX_XML_DEPTH).read(file);
        TiXmlDocument doc;
        // The comma expression parses only once the stream tests have passed, and then yields the
        // parser's error state. An empty file counts as a parse error here and is logged.
        if (file.bad() || !file.is_open() || (parse(doc, text), doc.Error())) {
            DlogFunc(DLOG_ERROR, "%s: failed to load file %s\n", "LoadFile", path.c_str());
            return NullDataSet;
        }
        TiXmlElement* top = doc.RootElement();
        if (!top) return NullDataSet;
        return DataSet(top->Clone()->ToElement());
    } catch (const Exception& e) {
        DlogFunc(DLOG_ERROR, "%s: Caught exception %s\n", "LoadFile", e.what());
        return NullDataSet;
    }
}

// ------------------------------------------------------------------- Walk

bool DataSet::serialize(Serializer* s) {
    if (mCur) walk(DataSetTree::of(mRoot), mCur, s, nullptr, true);
    return true;
}

// The stack holds the containers open at the moment, and mTopLevelEnded turns true once the
// outermost value is complete. For an object with one member holding a value, OBJECT and MEMBER
// are pushed, the value finds MEMBER on top, and two pops empty the stack. Any further top-level
// value then throws, so each document needs a new Validator.
void DataSet::Validator::objectStart(bool, const char*, const char*) {
    if (mTopLevelEnded) throw DBException("Only a single top level element is allowed");
    if (topOfStackIs(OBJECT))
        throw DBException("Object can be only inside <att> or <list> elements");
    mStack.push_back(OBJECT);
}

void DataSet::Validator::objectEnd(bool) { containerEnd(); }

void DataSet::Validator::attributeStart(const std::string& id, bool) {
    if (!topOfStackIs(OBJECT))
        throw DBException(("Attribute " + id + " is not inside <obj> element").c_str());
    mStack.push_back(MEMBER);
}

// Leaves mTopLevelEnded alone: a member is only pushed on top of an OBJECT, so this pop cannot
// empty the stack.
void DataSet::Validator::attributeEnd(const std::string&, bool) {
    if (!mStack.empty()) mStack.pop_back();
}

void DataSet::Validator::value(const std::string& text, bool) {
    if (mTopLevelEnded) throw DBException("Only a single top level element is allowed");
    // A value outside any container is the whole document, so it ends the top level at once.
    // Values are never pushed, having nothing inside to check.
    if (mStack.empty()) {
        mTopLevelEnded = true;
        return;
    }
    if (mStack.back() == OBJECT)
        throw DBException(("Value " + text + " can not be inside <obj> element").c_str());
}

void DataSet::Validator::listStart() {
    if (mTopLevelEnded) throw DBException("Only a single top level element is allowed");
    if (topOfStackIs(OBJECT)) throw DBException("List can not be inside <obj> element");
    mStack.push_back(LIST);
}

void DataSet::Validator::listEnd() { containerEnd(); }

void DataSet::Validator::containerEnd() {
    if (!mStack.empty()) mStack.pop_back();
    // Closing a nested container leaves the stack filled and the flag false; only the outermost
    // one sets it.
    mTopLevelEnded = mStack.empty();
}

// ------------------------------------------------------------------- Scan

void DataSet::scanDepthFirst(DataSet ds, Visitor& v) {
    if (!ds.mCur) return;
    if (!v.visit(ds, nullptr)) return;
    struct Scan {
        // False once a visit asked to stop.
        static bool children(const boost::shared_ptr<TiXmlElement>& root, TiXmlElement* parent,
                             Visitor& v) {
            // The next sibling is read after the visit and the descent, so a visitor must not
            // remove the element it is shown or the member around it.
            for (TiXmlElement* c = parent->FirstChildElement(); c; c = c->NextSiblingElement()) {
                TiXmlElement* target = c;
                const char* name = nullptr;
                if (strcasecmp(c->Value(), "att") == 0) {
                    name = c->Attribute("id");
                    if (!name)
                        throw DBException(
                            (std::string("Attribute ") + c->Value() + " has no id").c_str());
                    // A member is not visited itself; its value element stands in for it and
                    // carries its name. A member without one is skipped.
                    target = c->FirstChildElement();
                    if (!target) continue;
                }
                DataSet child(root, target);
                if (!v.visit(child, name)) return false;
                if (!children(root, target, v)) return false;
            }
            return true;
        }
    };
    Scan::children(ds.mRoot, ds.mCur, v);
}

bool DataSet::BuildIndex::visit(DataSet node, const char*) {
    if (!node.isArray()) return true;
    // The index must exist before updateIndex adds the elements one by one. Returning true
    // afterwards lets the scan go on to lists nested in this one.
    node.createIndex(nullptr, nullptr, false);
    for (Iterator it = node.begin(); !it.atEnd(); ++it) {
        DataSet element = *it;
        node.updateIndex(&element, nullptr);
    }
    return true;
}

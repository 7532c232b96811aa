"""The agent's XML data sets as Python values, both ways.

<obj> is a dict (its class, when it has one, under "_class"), <list> a list,
<val> its text; a member <att id="x"> is the dict's key x.
"""
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape, quoteattr


def _tag(element):
    return element.tag.rsplit("}", 1)[-1]


def _value(element):
    tag = _tag(element)
    if tag == "val":
        return element.text or ""
    if tag == "list":
        return [_value(child) for child in element]
    if tag == "obj":
        result = {}
        if "class" in element.attrib:
            result["_class"] = element.attrib["class"]
        for att in element:
            if _tag(att) == "att":
                children = list(att)
                result[att.attrib["id"]] = _value(children[0]) if children else None
        return result
    raise ValueError("not a data set element: %r" % tag)


def parse(text):
    """The value of an XML data set; None for an empty text."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("utf-8")
    if not text.strip():
        return None
    return _value(ElementTree.fromstring(text))


def to_xml(value):
    """The XML data set of a value made of dicts, lists and scalars."""
    if isinstance(value, dict):
        cls = value.get("_class")
        head = "<obj class=%s>" % quoteattr(cls) if cls else "<obj>"
        members = "".join("<att id=%s>%s</att>" % (quoteattr(str(k)), to_xml(v))
                          for k, v in value.items() if k != "_class")
        return head + members + "</obj>"
    if isinstance(value, list):
        return "<list>" + "".join(to_xml(v) for v in value) + "</list>"
    if isinstance(value, bool):
        return "<val>%s</val>" % ("true" if value else "false")
    return "<val>%s</val>" % escape(str(value))


def command(name, param):
    """The XML of a user-defined command, as a peer sends it to a path."""
    return to_xml({"type": "user-defined", "name": name, "param": param})

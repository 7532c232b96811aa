// Feeds arbitrary bytes to the data-set XML reader, the code that reads
// every request body and configuration document from outside, and writes
// whatever it accepted back out in both forms and as CSV.
#include "db/DataSet.h"
#include "db/DataSetCSV.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Nesting of the accepted tree, counted without recursion.
int depthOf(const TiXmlElement* top) {
    int deepest = 0;
    std::vector<std::pair<const TiXmlElement*, int>> pending{{top, 1}};
    while (!pending.empty()) {
        auto [e, depth] = pending.back();
        pending.pop_back();
        if (depth > deepest) deepest = depth;
        for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
            pending.emplace_back(c, depth + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Odd sizes read as the clients do, condensing whitespace.
    const bool daemon = size % 2 == 0;
    TiXmlBase::SetCondenseWhiteSpace(!daemon);
    for (bool buildIndex : {false, true}) {
        DataSet ds;
        try {
            ds = DataSet::fromXML(text, buildIndex);
        } catch (const DBException&) {
            continue;
        }
        if (ds == DataSet::NullDataSet) continue;
        const TiXmlElement* top = ds.element();
        while (top->Parent() && top->Parent()->ToElement()) top = top->Parent()->ToElement();
        if (depthOf(top) > DataSet::MAX_XML_DEPTH) abort();
        // What the daemon writes compact reads back to the same document.
        DataSet back = DataSet::fromXML(DataSet::toXML(ds));
        if (back == DataSet::NullDataSet) abort();
        std::string written = DataSet::toXML(back);
        if (daemon && DataSet::toXML(DataSet::fromXML(written)) != written) abort();
        if (DataSet::fromXML(DataSet::toXML(ds, false, true)) == DataSet::NullDataSet) abort();
        toCSVString(ds);
    }
    return 0;
}

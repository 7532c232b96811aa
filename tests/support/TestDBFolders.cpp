/*
 * Assembles a small device schema as XML text and installs it in a new etc and db pair, which the
 * paths table is then pointed at.
 */
#include "tests/support/TestDBFolders.h"

#include "common/Paths.h"

#include <sys/stat.h>

#include <stdexcept>

namespace testdb {

const char* const kLocalSessionSource = R"(<option id="s0">local</option>)";

const char* const kAllSessionSources = R"(
        <option id="s0">local</option><option id="s1">cli</option><option id="s2">nas</option>
        <option id="s3">pam</option><option id="s4">s4</option><option id="s5">s5</option>
        <option id="s6">s6</option><option id="s7">s7</option><option id="s8">s8</option>
        <option id="s9">s9</option><option id="s10">s10</option><option id="s11">s11</option>
        <option id="s12">s12</option><option id="s13">s13</option><option id="s14">s14</option>
        <option id="s15">gui</option>
    )";

// Both arguments are pasted in as raw XML, unescaped. Defaults, Logs and Proc are already defined
// here as empty classes, so a caller that passes them in classes would define them twice.
std::string deviceSchema(const std::string& sessionSources, const std::string& classes) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<schema>
    <enum id="SessionSource" type="str">)" +
           sessionSources + "</enum>\n" + classes + R"(
    <class id="Defaults"/>
    <class id="Logs"/>
    <class id="Proc"/>
    <class id="Device">
        <field id="config" type="Config"/>
        <field id="status" type="DeviceStatus"/>
        <field id="defaults" type="Defaults" mandatory="false"/>
        <field id="proc" type="Proc" mandatory="false"/>
        <field id="logs" type="Logs" mandatory="false"/>
    </class>
</schema>
)";
}

void makeDBFolders(const TempDir& temp, const std::string& schema) {
    // mkdir also fails on a folder that exists, so a second call with the same TempDir throws.
    for (const char* folder : {"etc", "db"})
        if (mkdir((temp / folder).c_str(), 0755) != 0)
            throw std::runtime_error(std::string("cannot make ") + folder);
    temp.writeFile("etc/schema.xml", schema);
    // The overrides come last, so a throw above leaves the paths table as it was.
    Paths::setOverride(PathId::EtcDir, temp / "etc");
    Paths::setOverride(PathId::DbDir, temp / "db");
}

}  // namespace testdb

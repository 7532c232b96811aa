// How the file-manager protocol reads a client's line: the first JSON
// object, and nothing from a line whose object repeats a key (Qt's parser
// keeps the memory of a value that a repeated key replaces).
#include "UNIX_GUI/shellExt/MessageManager.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string compact(const QVariantMap& message) {
    return QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact).toStdString();
}

struct Line {
    const char* text;
    const char* read;  // the object read, compact; "{}" for nothing
};

TEST(MessageManagerTest, ReadsTheFirstObjectAndRefusesARepeatedKey) {
    const Line lines[] = {
        {R"({"command":"marker","value":1})", R"({"command":"marker","value":1})"},
        {R"({"command":"a"} trailing {"command":"b","command":"c"})", R"({"command":"a"})"},
        {R"({"value":["/tmp"],"value":"/tmp"})", "{}"},
        {R"({"value":{"files":[]},"command":"x","value":1})", "{}"},
        {R"({"value":[{"a":[1],"a":2}]})", "{}"},
        {R"({"value":{"a":{"b":1}},"\u0076alue":2})", "{}"},
        // The same key in different objects, and a key's text inside a string.
        {R"({"a":{"a":{"a":1}}})", R"({"a":{"a":{"a":1}}})"},
        {R"({"a":"\",\"a\":","b":[{"a":1},{"a":2}]})", R"({"a":"\",\"a\":","b":[{"a":1},{"a":2}]})"},
        {R"(["not","an","object"])", "{}"},
        {"", "{}"},
    };
    for (const Line& line : lines)
        EXPECT_EQ(compact(MessageManager::readMessage(QString::fromUtf8(line.text))), line.read) << line.text;
}

}  // namespace

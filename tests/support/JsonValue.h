#pragma once
// A JSON value for test equipment that talks JSON lines (the test portal's
// control channel): parse one document, build one, print it on one line.
// Numbers are doubles; objects keep their keys sorted.
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue>;

    JsonValue() : mValue(nullptr) {}
    JsonValue(std::nullptr_t) : mValue(nullptr) {}
    JsonValue(bool value) : mValue(value) {}
    JsonValue(int value) : mValue(double(value)) {}
    JsonValue(long value) : mValue(double(value)) {}
    JsonValue(unsigned long value) : mValue(double(value)) {}
    JsonValue(double value) : mValue(value) {}
    JsonValue(const char* value) : mValue(std::string(value)) {}
    JsonValue(std::string value) : mValue(std::move(value)) {}
    JsonValue(Array value) : mValue(std::make_shared<Array>(std::move(value))) {}
    JsonValue(Object value) : mValue(std::make_shared<Object>(std::move(value))) {}

    // Throws std::runtime_error on text that is not one JSON document.
    static JsonValue parse(const std::string& text);
    std::string dump() const;

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(mValue); }
    bool isObject() const { return std::holds_alternative<std::shared_ptr<Object>>(mValue); }
    // Each accessor throws std::runtime_error when the value is of another kind.
    bool asBool() const;
    double asNumber() const;
    int asInt() const { return int(asNumber()); }
    const std::string& asString() const;
    const Array& asArray() const;
    const Object& asObject() const;

    bool has(const std::string& key) const;
    // The member; throws when absent.
    const JsonValue& operator[](const std::string& key) const;
    // The member, or def when absent.
    std::string get(const std::string& key, const std::string& def) const;

private:
    void dumpTo(std::string& out) const;

    std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> mValue;
};

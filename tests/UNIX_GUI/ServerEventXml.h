#pragma once
// A server event as the agent answers "consumeEvent": a data set object
// with the event's id and its parameters.
#include <string>
#include <utility>
#include <vector>

inline std::string serverEvent(const std::string& id,
                               const std::vector<std::pair<std::string, std::string>>& params) {
    std::string xml = "<obj><att id=\"eventId\"><val>" + id + "</val></att><att id=\"params\"><obj>";
    for (const auto& p : params) xml += "<att id=\"" + p.first + "\"><val>" + p.second + "</val></att>";
    return xml + "</obj></att></obj>";
}

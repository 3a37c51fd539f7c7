// Demonstration issues for the project status view. Nothing is stored: every call invents new entries, so the view
// shows content that changes on each request.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace jix {

struct Issue {
    std::string id;           // a new random version-4 UUID, 36 characters, lower case, hyphenated
    std::string msg;          // "<title> <given name> <family name>", e.g. "Dr. Aaron O'Reilly"
    std::uint8_t impact = 0;  // 5 to 59

    // Between 2 and 7 new entries, every field drawn uniformly from the system random source. Throws jix::Error only
    // when that source fails.
    static std::vector<Issue> get_random();

    // {"id": ..., "impact": <number>, "msg": ...}
    nlohmann::json to_json() const;
};

}  // namespace jix

// The configuration file's JSON Schema (config/config.schema.json, built
// into the program), applied to a loaded document.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace config_schema {

// One place where the document breaks the schema. entry is the system's
// "name" (or, without one, its position: "item 3", or its member name);
// key is the path below it, dot-separated ("timing.retry_max_count";
// empty for the entry itself); text is the whole line, naming both.
struct Fault {
    std::string entry;
    std::string key;
    std::string text;
};

// Every fault of document, one per entry and key, in document order; empty
// when it satisfies the schema. Summaries of a fault that a deeper one
// already states ("failed to validate item 3") are left out.
std::vector<Fault> faults(const nlohmann::json& document);

}  // namespace config_schema

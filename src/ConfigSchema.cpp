// The configuration schema, parsed once and applied with valijson.
#include "ConfigSchema.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "ConfigSchemaText.h"
#include "InputFiles.h"

namespace config_schema {

namespace {

using json = nlohmann::json;

const valijson::Schema& schema() {
    // The text is the program's own: a schema that does not parse is a
    // build fault, and the first load says so by throwing.
    static const auto* parsed = [] {
        static const json document = json::parse(SCHEMA_TEXT);
        auto* result = new valijson::Schema();
        valijson::SchemaParser parser;
        valijson::adapters::NlohmannJsonAdapter adapter(document);
        parser.populateSchema(adapter, *result);
        return result;
    }();
    return *parsed;
}

// valijson names each step of the path "[member]" or "[index]" below "<root>".
std::vector<std::string> steps_of(const std::vector<std::string>& context) {
    std::vector<std::string> steps;
    for (const std::string& step : context) {
        if (step.size() >= 2 && step.front() == '[' && step.back() == ']') {
            steps.push_back(step.substr(1, step.size() - 2));
        }
    }
    return steps;
}

// The last text in single quotes: valijson ends its descriptions of a
// missing or unexpected member with the member's name in quotes.
std::string quoted_name(const std::string& description) {
    const auto close = description.rfind('\'');
    const auto open = close == std::string::npos || close == 0 ? std::string::npos : description.rfind('\'', close - 1);
    return open == std::string::npos ? std::string() : description.substr(open + 1, close - open - 1);
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string entry_name(const json& document, const std::string& step) {
    const json* entry = nullptr;
    std::string fallback = "item " + step;
    if (document.is_array()) {
        const auto index = static_cast<std::size_t>(std::stoul(step));
        if (index < document.size()) entry = &document[index];
    } else if (document.is_object() && document.contains(step)) {
        entry = &document.at(step);
        fallback = step;
    }
    if (entry != nullptr && entry->is_object() && entry->contains("name") && entry->at("name").is_string()) {
        return entry->at("name").get<std::string>();
    }
    return fallback;
}

const json* value_at(const json& document, const std::vector<std::string>& steps) {
    const json* value = &document;
    for (const std::string& step : steps) {
        if (value->is_array()) {
            const auto index = static_cast<std::size_t>(std::stoul(step));
            if (index >= value->size()) return nullptr;
            value = &(*value)[index];
        } else if (value->is_object() && value->contains(step)) {
            value = &value->at(step);
        } else {
            return nullptr;
        }
    }
    return value;
}

std::string joined(const std::vector<std::string>& steps, std::size_t from) {
    std::string path;
    for (std::size_t i = from; i < steps.size(); ++i) path += (path.empty() ? "" : ".") + steps[i];
    return path;
}

// The schema's patterns run on the C++ library's regular expressions, which
// recurse once per character: a long enough string would exhaust the
// stack. No value of a configuration comes near this bound.
constexpr std::size_t MAX_STRING_CHARS = 4096;
// Bounds on what a broken file costs: valijson's faults kept (they are
// matched pairwise below) and the lines told.
constexpr std::size_t MAX_RAW_FAULTS = 2000;
constexpr std::size_t MAX_TOLD_FAULTS = 100;

void find_long_strings(const json& value, std::vector<std::string>& steps,
                       std::vector<std::vector<std::string>>& found) {
    if (value.is_string() && value.get_ref<const std::string&>().size() > MAX_STRING_CHARS) {
        found.push_back(steps);
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            steps.push_back(std::to_string(i));
            find_long_strings(value[i], steps, found);
            steps.pop_back();
        }
    } else if (value.is_object()) {
        for (const auto& item : value.items()) {
            // A member name is matched against patterns too.
            steps.push_back(item.key());
            if (item.key().size() > MAX_STRING_CHARS) found.push_back(steps);
            find_long_strings(item.value(), steps, found);
            steps.pop_back();
        }
    }
}

struct Raw {
    std::vector<std::string> steps;
    std::string description;
};

}  // namespace

std::vector<Fault> faults(const json& document) {
    std::vector<std::vector<std::string>> long_strings;
    std::vector<std::string> steps;
    find_long_strings(document, steps, long_strings);
    if (!long_strings.empty()) {
        std::vector<Fault> found;
        for (const auto& path : long_strings) {
            if (found.size() == MAX_TOLD_FAULTS) break;
            const std::string entry = path.empty() ? std::string() : entry_name(document, path.front());
            const std::string key = joined(path, 1);
            const std::string shown = key.size() > 80 ? key.substr(0, 80) + "..." : key;
            found.push_back({entry, key, "system " + entry + ": " + (key.empty() ? "the entry" : shown) +
                                             " holds a text longer than " + std::to_string(MAX_STRING_CHARS) +
                                             " characters"});
        }
        return found;
    }
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter target(document);
    if (validator.validate(schema(), target, &results)) return {};

    std::vector<Raw> raw;
    valijson::ValidationResults::Error error;
    // A file with thousands of faults is told well enough by its first ones.
    while (raw.size() < MAX_RAW_FAULTS && results.popError(error)) {
        raw.push_back({steps_of(error.context), error.description});
    }

    // valijson reports a fault and then each enclosing object it made fail
    // ("Failed to validate ..."); such a summary says nothing more when a
    // deeper fault or one beside it is told.
    const auto summarised = [&](const Raw& candidate) {
        if (!starts_with(candidate.description, "Failed to validate")) return false;
        return std::any_of(raw.begin(), raw.end(), [&](const Raw& other) {
            const bool deeper = other.steps.size() > candidate.steps.size() &&
                                std::equal(candidate.steps.begin(), candidate.steps.end(), other.steps.begin());
            const bool beside = other.steps == candidate.steps && !starts_with(other.description, "Failed to validate");
            return deeper || beside;
        });
    };

    std::vector<Fault> found;
    std::set<std::pair<std::string, std::string>> named;
    for (const Raw& fault : raw) {
        if (summarised(fault)) continue;
        if (fault.steps.empty()) {
            found.push_back({"", "", "the top level: " + fault.description});
            continue;
        }
        const std::string entry = entry_name(document, fault.steps.front());
        std::string key = joined(fault.steps, 1);
        std::string what;
        if (starts_with(fault.description, "Missing required property")) {
            key += (key.empty() ? "" : ".") + quoted_name(fault.description);
            what = "is missing";
        } else if (starts_with(fault.description, "Object contains a property that could not be validated")) {
            key += (key.empty() ? "" : ".") + quoted_name(fault.description);
            what = "is no key here (mistyped?)";
        } else {
            const json* value = value_at(document, fault.steps);
            what = "breaks the schema: " + fault.description +
                   (value != nullptr ? " (the value is " + input_files::excerpt(*value) + ")" : "");
        }
        // One line per key: valijson may give a value two faults (a number
        // too large and not an integer).
        if (!named.emplace(entry, key).second) continue;
        if (found.size() == MAX_TOLD_FAULTS) {
            found.push_back({"", "", "more faults of the schema than these " + std::to_string(MAX_TOLD_FAULTS)});
            break;
        }
        found.push_back({entry, key, "system " + entry + ": " + (key.empty() ? "the entry" : key) + " " + what});
    }
    return found;
}

}  // namespace config_schema

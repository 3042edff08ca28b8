// The telemetry dictionary: what each housekeeping reply part holds, field
// by field (offset, size, signedness, byte order, name, unit), how a raw
// value becomes an engineering one (a polynomial or an interpolated table),
// and its limits. Loaded from a JSON file (config/telemetry.json, checked by
// config/telemetry.schema.json) and checked against the configuration's
// reply lengths: a part that does not fit its command's reply is refused
// with the part named, so no field can be read past its reply.
//
// Every field is a parameter with a stable identifier
// "<system>.<part>.<field>" (the part's short name, e.g. housekeeping.rtd1.t0),
// which the archive, the page, the CSV and the XTCE export all use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Decode.h"

namespace ground {

struct Calibration {
    // Empty both: engineering = raw. Polynomial: c0 + c1 x + c2 x^2 ...
    std::vector<double> polynomial;
    // Points (raw, engineering), raw strictly increasing; linear between
    // them, held at the end points outside.
    std::vector<std::pair<double, double>> table;

    double apply(double raw) const;
    bool identity() const { return polynomial.empty() && table.empty(); }
};

// Limits on the engineering value; a missing bound is no bound.
struct Limits {
    std::optional<double> red_low, yellow_low, yellow_high, red_high;
    // Consecutive samples in a new state before the state is taken.
    unsigned persistence = 1;
};

struct Parameter {
    std::string id;  // "<system>.<part>.<field>"
    std::string field;
    std::string description;
    std::string unit;  // of the engineering value; "" when raw counts
    uint32_t offset = 0;
    uint8_t size = 2;  // 1, 2, 4 or 8 bytes
    bool is_signed = false;
    bool big_endian = true;
    Calibration calibration;
    std::optional<Limits> limits;
    std::string group;  // plotted together ("<system>.<part>" unless given)
};

// One reply part of the downlink and its fields.
struct PartDefinition {
    std::string system;
    uint8_t system_code = 0;
    uint8_t command_code = 0;
    std::string command_name;  // as the command table names it, and the decoder's parts
    std::string name;          // short, for identifiers
    std::string description;
    uint32_t reply_length = 0;
    std::vector<uint32_t> parameters;  // indices into Dictionary::parameters
};

struct Dictionary {
    std::string source;  // the file it was read from
    std::vector<Parameter> parameters;
    std::vector<PartDefinition> parts;
    // (system code, command name) -> index into parts.
    std::map<std::pair<uint8_t, std::string>, std::size_t> by_part;

    std::optional<uint32_t> find(const std::string& id) const;
};

// Reads a field's raw value out of the part's bytes (the dictionary checked
// that it fits).
int64_t raw_value(const Parameter& parameter, const uint8_t* bytes);

// Builds a dictionary from document against the configuration's systems,
// command tables and the decoder's layouts. False, with the first problem
// (naming the part and field) in *error, when it does not match.
bool make_dictionary(const nlohmann::json& document, const std::map<uint8_t, std::string>& system_names,
                     const CommandDeck& deck, const HousekeepingLayouts& layouts, Dictionary& dictionary,
                     std::string* error);
// The same from a file.
bool load_dictionary(const std::string& path, const std::map<uint8_t, std::string>& system_names,
                     const CommandDeck& deck, const HousekeepingLayouts& layouts, Dictionary& dictionary,
                     std::string* error);

}  // namespace ground

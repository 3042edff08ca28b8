// Loading and checking the telemetry dictionary; raw values and calibrations.
#include "Dictionary.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>

#include <spdlog/fmt/fmt.h>

namespace ground {

namespace {

using json = nlohmann::json;

// Thrown inside make_dictionary only, caught there and turned into *error.
struct Refusal {
    std::string text;
};

// Gets the reading helpers out from any depth, so none of them needs an error return. Being
// noreturn, it lets the code after a failed check rely on what was checked, as number does with
// its get<double>().
[[noreturn]] void refuse(const std::string& text) { throw Refusal{text}; }

// nullopt stands for a code that cannot be read; make_dictionary turns it into a refusal that
// names the part.
std::optional<uint8_t> parse_code(const json& value) {
    try {
        if (value.is_number_unsigned() && value.get<unsigned>() <= 0xFF) return static_cast<uint8_t>(value.get<unsigned>());
        if (!value.is_string()) return std::nullopt;
        const std::string text = value.get<std::string>();
        std::size_t used = 0;
        // Base 0 lets the prefix choose the base: "0x84" and "132" both give 132, while "010" is
        // read as octal and gives 8. Text without a leading number makes stoul throw, which ends
        // as nullopt below.
        const unsigned long code = std::stoul(text, &used, 0);
        // used is where stoul stopped, so trailing text is refused: "0x84 rtd" stops after 4 of
        // its 8 characters.
        if (used != text.size() || code > 0xFF) return std::nullopt;
        return static_cast<uint8_t>(code);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double number(const json& value, const std::string& where) {
    if (!value.is_number()) refuse(where + " is not a number");
    return value.get<double>();
}

// An absent key yields "" unless it is required. A present key must hold a string, so null or a
// number is refused even where the key is optional. An empty string passes here even when
// required; for names, is_identifier refuses it afterwards.
std::string text(const json& object, const char* key, const std::string& where, bool required = false) {
    if (!object.contains(key)) {
        if (required) refuse(where + " has no \"" + key + "\"");
        return "";
    }
    if (!object[key].is_string()) refuse(where + ": \"" + key + "\" is not a string");
    return object[key].get<std::string>();
}

// Letters, digits and '_': a name that stays one word in an identifier and in XTCE.
bool is_identifier(const std::string& name) {
    // The cast matters because isalnum is undefined for negative values, which the bytes of
    // non-ASCII text are where char is signed.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// A whole number 0..most, however the JSON holds it.
bool is_count(const json& value, uint64_t most) {
    // nlohmann::json keeps a parsed non-negative integer as unsigned; a value built in code from a
    // signed int reaches the second test. There the sign is tested before the cast, since -1 would
    // turn into a huge count. 2.0 is held as a float and is refused.
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= most;
    return value.is_number_integer() && value.get<int64_t>() >= 0 && static_cast<uint64_t>(value.get<int64_t>()) <= most;
}

Calibration read_calibration(const json& value, const std::string& where) {
    Calibration calibration;
    if (!value.is_object()) refuse(where + ": calibration is not an object");
    // A polynomial wins when both keys are present; the table is then not read at all.
    if (value.contains("polynomial")) {
        const json& terms = value["polynomial"];
        if (!terms.is_array() || terms.empty()) refuse(where + ": polynomial needs at least one coefficient");
        for (const json& term : terms) calibration.polynomial.push_back(number(term, where + ": a coefficient"));
    } else if (value.contains("table")) {
        const json& points = value["table"];
        // Two points are the least that Calibration::apply can interpolate between.
        if (!points.is_array() || points.size() < 2) refuse(where + ": a calibration table needs two points or more");
        for (const json& point : points) {
            if (!point.is_array() || point.size() != 2) refuse(where + ": a table point is not [raw, engineering]");
            const double raw = number(point[0], where + ": a table point");
            // Calibration::apply relies on the strict increase: its binary search needs sorted raw
            // values, and its division needs neighbours that differ. Raw 10 followed by raw 10 is
            // therefore refused.
            if (!calibration.table.empty() && raw <= calibration.table.back().first) {
                refuse(where + ": calibration table raw values are not increasing");
            }
            calibration.table.emplace_back(raw, number(point[1], where + ": a table point"));
        }
    } else {
        refuse(where + ": calibration has neither \"polynomial\" nor \"table\"");
    }
    return calibration;
}

Limits read_limits(const json& value, const std::string& where) {
    if (!value.is_object()) refuse(where + ": limits is not an object");
    Limits limits;
    // A missing level or side gives nullopt, which means no bound; a level that is present but not
    // an object is refused.
    auto bound = [&](const char* level, const char* side) -> std::optional<double> {
        if (!value.contains(level)) return std::nullopt;
        const json& range = value[level];
        if (!range.is_object()) refuse(where + ": limits." + level + " is not an object");
        if (!range.contains(side)) return std::nullopt;
        return number(range[side], where + ": limits." + level + "." + side);
    };
    limits.red_low = bound("red", "low");
    limits.yellow_low = bound("yellow", "low");
    limits.yellow_high = bound("yellow", "high");
    limits.red_high = bound("red", "high");
    if (value.contains("persistence")) {
        const json& persistence = value["persistence"];
        // is_count comes first so that get<unsigned> is applied to a whole number of at most 1000;
        // the second half then excludes 0.
        if (!is_count(persistence, 1000) || persistence.get<unsigned>() < 1) {
            refuse(where + ": limits.persistence is not a count of 1 to 1000 samples");
        }
        limits.persistence = persistence.get<unsigned>();
    }
    // Going outwards: red low <= yellow low < yellow high <= red high.
    const std::optional<double> order[] = {limits.red_low, limits.yellow_low, limits.yellow_high, limits.red_high};
    std::optional<double> previous;
    // Each bound present is compared with the last one present, so a missing bound leaves no gap
    // in the check: red low 0, yellow high 50 and red high 40 fail at 40 < 50. Equal neighbours
    // pass, for example red low and yellow low both 10.
    for (const auto& edge : order) {
        if (!edge) continue;
        if (previous && *edge < *previous) {
            refuse(where + ": limits are not in order (red low <= yellow low < yellow high <= red high)");
        }
        previous = edge;
    }
    // The loop lets equal bounds through, but equal yellow bounds would leave no values between
    // them.
    if (limits.yellow_low && limits.yellow_high && *limits.yellow_low >= *limits.yellow_high) {
        refuse(where + ": limits leave no nominal range");
    }
    return limits;
}

// part must already hold its system, name and reply_length: the identifier, the default group and
// the check of the field's end are made from them.
Parameter read_field(const json& field, const PartDefinition& part, const std::string& part_where) {
    if (!field.is_object()) refuse(part_where + ": a field is not an object");
    Parameter parameter;
    parameter.field = text(field, "name", part_where + ": a field", true);
    const std::string where = part_where + ": field " + parameter.field;
    if (!is_identifier(parameter.field)) refuse(where + ": the name may hold letters, digits and '_' only");
    parameter.id = part.system + "." + part.name + "." + parameter.field;
    parameter.description = text(field, "description", where);
    parameter.unit = text(field, "unit", where);
    // The default applies to an absent key; a group given as "" stays empty.
    parameter.group = field.contains("group") ? text(field, "group", where) : part.system + "." + part.name;
    if (!field.contains("offset") || !is_count(field["offset"], UINT32_MAX)) refuse(where + " has no offset of 0 or more");
    parameter.offset = field["offset"].get<uint32_t>();
    // Checking the type first means value() below converts a whole number of at most 8. The second
    // check then drops 0, 3, 5, 6 and 7; without a size the field has 2 bytes.
    if (field.contains("size") && !is_count(field["size"], 8)) refuse(where + ": size is not 1, 2, 4 or 8 bytes");
    const unsigned size = field.value("size", 2u);
    if (size != 1 && size != 2 && size != 4 && size != 8) refuse(where + ": size is not 1, 2, 4 or 8 bytes");
    parameter.size = static_cast<uint8_t>(size);
    if (field.contains("signed")) {
        if (!field["signed"].is_boolean()) refuse(where + ": \"signed\" is not true or false");
        parameter.is_signed = field["signed"].get<bool>();
    }
    const std::string order = field.contains("byte_order") ? text(field, "byte_order", where) : "big";
    if (order != "big" && order != "little") refuse(where + ": byte_order is not \"big\" or \"little\"");
    parameter.big_endian = order == "big";
    // The sum is taken in 64 bits so that an offset near the 32-bit limit cannot wrap round and
    // pass. In a 16-byte reply, offset 14 with size 2 ends at 16 and fits, while offset 15 ends at
    // 17 and is refused. raw_value has no bounds check of its own and depends on this one.
    if (uint64_t{parameter.offset} + parameter.size > part.reply_length) {
        refuse(fmt::format("{}: bytes {}..{} pass the reply's {} bytes", where, parameter.offset,
                           parameter.offset + parameter.size - 1, part.reply_length));
    }
    if (field.contains("calibration")) parameter.calibration = read_calibration(field["calibration"], where);
    if (field.contains("limits")) parameter.limits = read_limits(field["limits"], where);
    return parameter;
}

}  // namespace

double Calibration::apply(double raw) const {
    if (!polynomial.empty()) {
        // Horner's rule, highest power first.
        double value = 0;
        // With coefficients 1, 2, 3 and raw 2 the value goes 3, then 3*2+2 = 8, then 8*2+1 = 17,
        // which is 1 + 2*2 + 3*4.
        for (auto term = polynomial.rbegin(); term != polynomial.rend(); ++term) value = value * raw + *term;
        return value;
    }
    if (table.empty()) return raw;
    // Besides holding the end values, these two returns guarantee that the search below finds a
    // point above raw and that it has a point before it.
    if (raw <= table.front().first) return table.front().second;
    if (raw >= table.back().first) return table.back().second;
    // Finds the first point above raw. With points (0, 0), (10, 100), (20, 150) and raw 15, upper
    // is the third and lower the second, share is 0.5 and the result 125. Raw 10 lands exactly on
    // lower, share is 0 and the result 100.
    const auto upper = std::upper_bound(table.begin(), table.end(), raw,
                                        [](double x, const std::pair<double, double>& point) { return x < point.first; });
    const auto lower = upper - 1;
    const double share = (raw - lower->first) / (upper->first - lower->first);
    return lower->second + share * (upper->second - lower->second);
}

std::optional<uint32_t> Dictionary::find(const std::string& id) const {
    // A linear scan over the full identifiers. The result is an index, as in
    // PartDefinition::parameters, so it survives a reallocation of the vector.
    for (uint32_t i = 0; i < parameters.size(); ++i) {
        if (parameters[i].id == id) return i;
    }
    return std::nullopt;
}

int64_t raw_value(const Parameter& parameter, const uint8_t* bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < parameter.size; ++i) {
        // Takes the bytes from the most significant down whatever their order in the reply: a
        // little-endian pair 34 12 is read at 1, then at 0, and gives 0x1234.
        const unsigned at = parameter.big_endian ? i : parameter.size - 1 - i;
        value = (value << 8) | bytes[parameter.offset + at];
    }
    if (parameter.is_signed && parameter.size < 8) {
        // Extends the sign to 64 bits. For the two bytes FF FE value is 0xFFFE and sign 0x8000, so
        // the bits above the low 16 are set and the result is -2. Eight-byte fields need no
        // extension, as the cast below already reads them as two's complement.
        const uint64_t sign = uint64_t{1} << (8 * parameter.size - 1);
        if (value & sign) value |= ~((sign << 1) - 1);
    }
    return static_cast<int64_t>(value);
}

bool make_dictionary(const nlohmann::json& document, const std::map<uint8_t, std::string>& system_names,
                     const CommandDeck& deck, const HousekeepingLayouts& layouts, Dictionary& dictionary,
                     std::string* error) {
    // The parts the downlink carries, with their lengths; a part of the document has to match one
    // of these, not merely a command in the table.
    const auto carried = carried_parts(layouts);
    try {
        if (!document.is_object() || !document.contains("parts") || !document["parts"].is_array()) {
            refuse("the document is not an object with a \"parts\" list");
        }
        // Covers the whole document, so an identifier is unique across parts too: two parts with
        // the same system and short name may not share a field name.
        std::set<std::string> ids;
        for (const json& entry : document["parts"]) {
            if (!entry.is_object()) refuse("a part is not an object");
            PartDefinition part;
            part.system = text(entry, "system", "a part", true);
            part.name = text(entry, "name", "a part of " + part.system, true);
            const std::string where = "part " + part.system + "." + part.name;
            if (!is_identifier(part.name)) refuse(where + ": the name may hold letters, digits and '_' only");
            // The document names systems while the tables are keyed by code, so the map is
            // searched backwards; the lowest code wins if a name occurs twice.
            const auto code = std::find_if(system_names.begin(), system_names.end(),
                                           [&](const auto& named) { return named.second == part.system; });
            if (code == system_names.end()) refuse(where + ": the configuration has no system " + part.system);
            part.system_code = code->first;
            const auto command = entry.contains("command") ? parse_code(entry["command"]) : std::nullopt;
            if (!command) refuse(where + ": \"command\" is not a command code such as \"0x84\"");
            part.command_code = *command;
            const auto table = deck.commands.find(part.system_code);
            if (table == deck.commands.end() || !table->second.count(part.command_code)) {
                refuse(fmt::format("{}: command 0x{:02x} is not in the command table of {}", where,
                                   part.command_code, part.system));
            }
            const auto reply = std::find_if(carried.begin(), carried.end(), [&](const auto& item) {
                return item.first == part.system_code && item.second.command_code == part.command_code;
            });
            if (reply == carried.end()) {
                refuse(fmt::format("{}: the downlink carries no reply of {} command 0x{:02x}", where, part.system,
                                   part.command_code));
            }
            // Name and length come from the layout and not from the document, so by_part uses the
            // same names as the decoded parts, and read_field checks against the length the
            // decoder expects.
            part.command_name = reply->second.name;
            part.reply_length = reply->second.length;
            part.description = text(entry, "description", where);
            if (dictionary.by_part.count({part.system_code, part.command_name})) {
                refuse(fmt::format("{}: command 0x{:02x} of {} is described twice", where, part.command_code,
                                   part.system));
            }
            if (!entry.contains("fields") || !entry["fields"].is_array() || entry["fields"].empty()) {
                refuse(where + " has no fields");
            }
            for (const json& field : entry["fields"]) {
                Parameter parameter = read_field(field, part, where);
                if (!ids.insert(parameter.id).second) refuse(where + ": parameter " + parameter.id + " is defined twice");
                // The index is taken before the push_back, while size() is still the place the
                // parameter is about to get.
                part.parameters.push_back(static_cast<uint32_t>(dictionary.parameters.size()));
                dictionary.parameters.push_back(std::move(parameter));
            }
            // This has to precede the push_back: size() is the part's coming index, and
            // command_name is still in part before the move.
            dictionary.by_part[{part.system_code, part.command_name}] = dictionary.parts.size();
            dictionary.parts.push_back(std::move(part));
        }
    } catch (const Refusal& refusal) {
        // Parts accepted before the refusal stay in dictionary, so its contents count only after a
        // return of true.
        if (error) *error = "telemetry dictionary: " + refusal.text;
        return false;
    } catch (const nlohmann::json::exception& e) {
        if (error) *error = std::string("telemetry dictionary: ") + e.what();
        return false;
    }
    return true;
}

bool load_dictionary(const std::string& path, const std::map<uint8_t, std::string>& system_names,
                     const CommandDeck& deck, const HousekeepingLayouts& layouts, Dictionary& dictionary,
                     std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot read telemetry dictionary " + path;
        return false;
    }
    json document;
    try {
        document = json::parse(in);
    } catch (const json::exception& e) {
        if (error) *error = "telemetry dictionary " + path + " is not valid JSON: " + e.what();
        return false;
    }
    dictionary.source = path;
    return make_dictionary(document, system_names, deck, layouts, dictionary, error);
}

}  // namespace ground

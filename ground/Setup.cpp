/*
 * Turns the parsed payload configuration into the Setup that the ground station works from, then
 * adds the hazardous marks and the telemetry dictionary on request. make_setup must run first:
 * read_hazardous finds its codes in the system_names filled there, and use_dictionary checks
 * against those names, the deck and the layouts. A failing step returns false. The two name
 * lookups at the end give a hex text when no name fits, so a code can be shown either way.
 */
#include "Setup.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <spdlog/fmt/fmt.h>

#include "Circle.h"
#include "Command.h"
#include "PayloadTelemetry.h"

namespace ground {

bool make_setup(const LineInterface& line_interface, Setup& setup, std::string* error) {
    const System* gse = nullptr;
    for (const System& system : line_interface.systems) {
        // emplace refuses a code that is already there: of two systems with code 0x05 the first
        // name stays and system_order gets no second entry, but the later one's frame sizes and
        // streams still count below.
        if (setup.system_names.emplace(system.hex, system.name).second) setup.system_order.push_back(system.name);
        if (!gse && system.name == "gse") gse = &system;
        setup.largest_frame_bytes = std::max<std::size_t>(setup.largest_frame_bytes, system.get_frame_size());
        for (const auto& [type, ring] : system.ring_params) {
            setup.largest_frame_bytes = std::max<std::size_t>(setup.largest_frame_bytes, ring.frame_size_bytes);
            setup.frame_streams.push_back(system.name + "/" + type_name(static_cast<uint8_t>(type)));
        }
    }
    // Only the first system named gse is looked at. On this return setup already holds the names,
    // streams and largest frame.
    if (!gse || !gse->ethernet) {
        if (error) *error = "the configuration has no gse system with an Ethernet interface (address, port, protocol, "
                            "max_payload_bytes)";
        return false;
    }
    setup.gse_address = gse->ethernet->address;
    setup.gse_port = gse->ethernet->port;
    setup.local_address = line_interface.local_address;
    setup.command_reports = line_interface.telemetry.command_reports;
    setup.status_reports = line_interface.telemetry.status;
    setup.event_reports = line_interface.telemetry.events;
    setup.cycle_period_s = assembly::CYCLE_PERIOD_S;
    setup.deck = line_interface.command_deck;
    // Built from the copy just stored, so the deck has to be assigned first.
    setup.layouts = make_layouts(setup.deck);
    return true;
}

bool read_hazardous(Setup& setup, const std::string& config_path, std::string* error) {
    const auto fail = [error](const std::string& text) {
        if (error) *error = text;
        return false;
    };
    nlohmann::json config;
    std::ifstream config_file(config_path);
    // With exceptions off, a missing or malformed file gives a discarded value, which is no array
    // and so fails the next check.
    config = nlohmann::json::parse(config_file, nullptr, false);
    if (!config.is_array()) return fail("cannot read the systems of " + config_path);
    for (const auto& system : config) {
        if (!system.is_object() || !system.contains("commands") || !system["commands"].is_string()) continue;
        const auto code = std::find_if(setup.system_names.begin(), setup.system_names.end(), [&](const auto& named) {
            return system.contains("name") && system["name"] == named.second;
        });
        if (code == setup.system_names.end()) continue;
        // As the program reads it (from the working directory), else beside the configuration.
        std::filesystem::path table_path = system["commands"].get<std::string>();
        // Joining an absolute path replaces the left side, so a missing absolute table stays as
        // named and fails at the parse.
        if (!std::filesystem::exists(table_path)) table_path = std::filesystem::path(config_path).parent_path() / table_path;
        std::ifstream table_file(table_path);
        const nlohmann::json table = nlohmann::json::parse(table_file, nullptr, false);
        if (table.is_discarded()) return fail("cannot read the command table " + table_path.string());
        // Iterating a JSON object yields its values, so a table may be an object of entries or an
        // array of them.
        for (const auto& entry : table.is_object() ? table : nlohmann::json(table)) {
            if (!entry.is_object() || !entry.contains("hazardous")) continue;
            if (!entry["hazardous"].is_boolean()) {
                return fail(table_path.string() + ": \"hazardous\" must be true or false");
            }
            const auto command = entry.contains("hex") && entry["hex"].is_string()
                                     ? parse_code(entry["hex"].get<std::string>())
                                     : std::nullopt;
            // Paired with the system's code because two systems may use the same command code.
            if (command && entry["hazardous"].get<bool>()) setup.hazardous.insert({code->first, *command});
        }
    }
    return true;
}

bool use_dictionary(Setup& setup, const std::string& path, std::string* error) {
    Dictionary dictionary;
    // Loaded into a local first, so a failed load leaves any earlier dictionary in place.
    if (!load_dictionary(path, setup.system_names, setup.deck, setup.layouts, dictionary, error)) return false;
    setup.dictionary = std::move(dictionary);
    return true;
}

std::string system_name(const Setup& setup, uint8_t code) {
    const auto found = setup.system_names.find(code);
    return found != setup.system_names.end() ? found->second : fmt::format("0x{:02x}", code);
}

std::string type_name(uint8_t type) {
    // Ring buffer names win over report names; a value in neither, such as 5, becomes "0x05".
    const auto found = RING_BUFFER_TYPE_OPTIONS_NAMES.find(static_cast<RING_BUFFER_TYPE_OPTIONS>(type));
    if (found != RING_BUFFER_TYPE_OPTIONS_NAMES.end()) return found->second;
    const std::string report = report_type_name(type);
    return !report.empty() ? report : fmt::format("0x{:02x}", type);
}

}  // namespace ground

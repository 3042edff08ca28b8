#include "Setup.h"

#include <algorithm>

#include <spdlog/fmt/fmt.h>

#include "PayloadTelemetry.h"

namespace ground {

bool make_setup(const LineInterface& line_interface, Setup& setup, std::string* error) {
    const System* gse = nullptr;
    for (const System& system : line_interface.systems) {
        if (setup.system_names.emplace(system.hex, system.name).second) setup.system_order.push_back(system.name);
        if (!gse && system.name == "gse") gse = &system;
        setup.largest_frame_bytes = std::max<std::size_t>(setup.largest_frame_bytes, system.get_frame_size());
        for (const auto& [type, ring] : system.ring_params) {
            setup.largest_frame_bytes = std::max<std::size_t>(setup.largest_frame_bytes, ring.frame_size_bytes);
        }
    }
    if (!gse || !gse->ethernet) {
        if (error) *error = "the configuration has no gse system with an Ethernet interface (address, port, protocol, "
                            "max_payload_bytes)";
        return false;
    }
    setup.gse_address = gse->ethernet->address;
    setup.gse_port = gse->ethernet->port;
    setup.local_address = line_interface.local_address;
    setup.command_reports = line_interface.telemetry.command_reports;
    setup.deck = line_interface.command_deck;
    setup.layouts = make_layouts(setup.deck);
    return true;
}

std::string system_name(const Setup& setup, uint8_t code) {
    const auto found = setup.system_names.find(code);
    return found != setup.system_names.end() ? found->second : fmt::format("0x{:02x}", code);
}

std::string type_name(uint8_t type) {
    const auto found = RING_BUFFER_TYPE_OPTIONS_NAMES.find(static_cast<RING_BUFFER_TYPE_OPTIONS>(type));
    if (found != RING_BUFFER_TYPE_OPTIONS_NAMES.end()) return found->second;
    const std::string report = report_type_name(type);
    return !report.empty() ? report : fmt::format("0x{:02x}", type);
}

}  // namespace ground

// The cross-system checks of a loaded configuration, run before any link opens.
#include "ConfigChecks.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <boost/asio/ip/address_v4.hpp>

#include "Circle.h"

namespace assembly {

namespace {
// Collects the reasons to refuse a loaded configuration as lines of text, so one run can report
// several faults together. configuration_refusals is the outer call: it joins the lines already
// held by the loaded configuration, the program's own and those of configuration_problems, then
// adds the schema faults whose key none of them names. configuration_problems looks systems up by
// name and compares them with each other and with the program's constants. Since already_named
// reads the finished text back, the wording "system NAME: key" is a format these functions share.
// configuration_warnings stands apart, and its lines are not joined to the refusals.
constexpr uint8_t DOWNLINK_STOP_CODE = 0x05;
}

// Names are compared whole and with their case. The names written out in the checks below are all
// in this list, so those checks can pass over an absent system: it has had its line already.
const std::vector<std::string> REQUIRED_SYSTEMS = {"housekeeping", "cdtede", "cdte1", "cdte2",  "cdte3", "cdte4",
                                                   "cmos1",        "cmos2",  "timepix", "uplink", "gse"};

namespace {

// Gives the first match or nullptr. The pointer goes into the caller's vector and holds only while
// that vector is not changed.
const System* find_system(const std::vector<System>& systems, const std::string& name) {
    const auto found =
        std::find_if(systems.begin(), systems.end(), [&](const System& system) { return system.name == name; });
    return found == systems.end() ? nullptr : &*found;
}

// The keys a refusal line names: the dotted path after "system NAME: "
// (or at the start of a line of the program's own entry) and every quoted
// word.
std::set<std::string> keys_named(const std::string& rest) {
    std::set<std::string> keys;
    // A leading quote is stepped over, so a text opening with "hex" in quotes gives the path hex.
    // The loop over quoted words finds hex again, and the set keeps it once.
    const std::size_t start = rest.empty() || rest[0] != '"' ? 0 : 1;
    std::size_t end = start;
    while (end < rest.size() &&
           (std::isalnum(static_cast<unsigned char>(rest[end])) || rest[end] == '_' || rest[end] == '.')) {
        ++end;
    }
    // The path is empty when the text opens with some other character, such as a space;
    // already_named skips empty keys for this reason.
    keys.insert(rest.substr(start, end - start));
    for (std::size_t open = rest.find('"'); open != std::string::npos;) {
        const std::size_t close = rest.find('"', open + 1);
        // A quote without a partner ends the search, and the text after it gives no key.
        if (close == std::string::npos) break;
        keys.insert(rest.substr(open + 1, close - open - 1));
        open = rest.find('"', close + 1);
    }
    return keys;
}

// Whether one of lines names the key of fault already: the same path, or
// one that ends it (a ring buffer's path is named without its interface).
bool already_named(const std::vector<std::string>& lines, const config_schema::Fault& fault) {
    // The colon is part of the prefix. A line such as "system cdte1 has no Ethernet endpoint"
    // therefore does not match and hides no schema fault of that system.
    const std::string prefix = "system " + fault.entry + ": ";
    for (const std::string& line : lines) {
        std::string rest;
        if (line.rfind(prefix, 0) == 0) {
            rest = line.substr(prefix.size());
        } else if (fault.entry == "formatter" && line.rfind("\"log_files\"", 0) == 0) {
            // This line has no system prefix, so it is passed on whole, with its opening quote.
            rest = line;
        } else {
            continue;
        }
        for (const std::string& key : keys_named(rest)) {
            if (key.empty()) continue;
            // The size test comes first because the subtraction is unsigned and would wrap for a
            // longer key. With fault.key "timing.period" and key "period" the comparison starts at
            // 13 - 6 - 1 = 6, the dot. Asking for the dot keeps "eriod" from matching.
            const bool ends = fault.key.size() > key.size() &&
                              fault.key.compare(fault.key.size() - key.size() - 1, std::string::npos, "." + key) == 0;
            if (fault.key == key || ends) return true;
        }
    }
    return false;
}

bool is_ipv4(const std::string& text) {
    // The overload with an error code reports bad text without throwing. It only parses, with no
    // name lookup, so a host name is refused.
    boost::system::error_code error;
    boost::asio::ip::make_address_v4(text, error);
    return !error;
}

}  // namespace

// Runs through all the checks without stopping at the first problem; an empty result means that
// none was found. Each check tests the pointers it follows, because a system reported by an
// earlier check still reaches the later ones.
std::vector<std::string> configuration_problems(const std::vector<System>& systems,
                                                const std::unordered_map<System, Timing>& system_timing,
                                                const std::string& local_address) {
    std::vector<std::string> problems;
    for (const auto& name : REQUIRED_SYSTEMS) {
        if (find_system(systems, name) == nullptr) {
            problems.push_back("no system named " + name);
        }
    }
    // The braces hold char pointers, so name is a string built anew on each turn, not a reference
    // to an element.
    for (const std::string name : {"timepix", "uplink"}) {
        const System* system = find_system(systems, name);
        if (system != nullptr && system->uart == nullptr) {
            problems.push_back("system " + name + " has no serial interface (uart_interface)");
        }
    }
    for (const std::string name : {"gse", "cdte1", "housekeeping"}) {
        const System* system = find_system(systems, name);
        if (system == nullptr) {
            continue;
        }
        // The endpoint must be tested before its address is read; a system gets one of these two
        // lines, not both.
        if (system->ethernet == nullptr) {
            problems.push_back("system " + name + " has no Ethernet endpoint (ethernet_interface)");
        } else if (!is_ipv4(system->ethernet->address)) {
            problems.push_back("system " + name + " has no IPv4 address: \"" + system->ethernet->address + "\"");
        }
    }
    // Empty text is told apart here because it would also fail the address test, with a line that
    // shows only a pair of quotes.
    if (local_address.empty()) {
        problems.push_back("no local address (an ethernet_interface holding only an address)");
    } else if (!is_ipv4(local_address)) {
        problems.push_back("local address is no IPv4 address: \"" + local_address + "\"");
    }
    // One managed system with a period other than 0 is enough. An absent system, or one without
    // timing, counts as 0, just as it does in the weights further down.
    bool any_period = false;
    for (const auto& name : VISITING_ORDER) {
        const System* system = find_system(systems, name);
        if (system == nullptr) {
            continue;
        }
        const auto timing = system_timing.find(*system);
        any_period = any_period || (timing != system_timing.end() && timing->second.period != 0);
    }
    if (!any_period) {
        problems.push_back("every managed system's period (timing.total_allocation) is 0 or missing");
    }
    // Lookups by name and by code take the first match: a second system of
    // either would never be reached.
    for (std::size_t i = 0; i < systems.size(); ++i) {
        // Each system is compared with those before it, so a clash is told once, on the later of
        // the two. With codes 8, 9 and 8 only the third gets a line, naming the first. The break
        // keeps this to one line per system, even when both name and code are taken.
        for (std::size_t j = 0; j < i; ++j) {
            if (systems[j].name == systems[i].name) {
                problems.push_back("system " + systems[i].name + ": \"name\" is taken by an earlier system");
                break;
            }
            if (systems[j].hex == systems[i].hex) {
                // std::to_string writes the code in decimal, so 0x10 appears as 16.
                problems.push_back("system " + systems[i].name + ": \"hex\" " + std::to_string(systems[i].hex) +
                                   " is the code of system " + systems[j].name);
                break;
            }
        }
    }
    // The ring-buffer systems and the buffers the cycle reads from each:
    // without them the system's slice would read nothing and say nothing.
    const std::pair<std::string, std::vector<RING_BUFFER_TYPE_OPTIONS>> READ_RINGS[] = {
        {"cdte1", {RING_BUFFER_TYPE_OPTIONS::PC}},
        {"cdte2", {RING_BUFFER_TYPE_OPTIONS::PC}},
        {"cdte3", {RING_BUFFER_TYPE_OPTIONS::PC}},
        {"cdte4", {RING_BUFFER_TYPE_OPTIONS::PC}},
        {"cmos1", {RING_BUFFER_TYPE_OPTIONS::PC, RING_BUFFER_TYPE_OPTIONS::QL}},
        {"cmos2", {RING_BUFFER_TYPE_OPTIONS::PC, RING_BUFFER_TYPE_OPTIONS::QL}},
    };
    for (const auto& [name, rings] : READ_RINGS) {
        const System* system = find_system(systems, name);
        if (system == nullptr) continue;
        // There is no continue here: the ring buffers are checked even without the link, so a
        // system lacking both is told both at once.
        if (system->spacewire == nullptr) {
            problems.push_back("system " + name + ": spacewire_interface is needed: its ring buffers are read over it");
        }
        for (const RING_BUFFER_TYPE_OPTIONS type : rings) {
            if (system->ring_params.count(type) == 0) {
                problems.push_back("system " + name + ": ring_buffer_interface has no \"" +
                                   RING_BUFFER_TYPE_OPTIONS_NAMES.at(type) + "\" buffer; the cycle reads it");
            }
        }
    }
    for (const System& system : systems) {
        // A block is read with the Ethernet length and stepped with the
        // SpaceWire one: they must be the same.
        if (system.type == COMMAND_TYPE_OPTIONS::SPW && system.spacewire != nullptr && system.ethernet != nullptr &&
            system.spacewire->max_payload_bytes != system.ethernet->max_payload_bytes) {
            problems.push_back("system " + system.name + ": spacewire_interface.max_payload_bytes " +
                               std::to_string(system.spacewire->max_payload_bytes) +
                               " differs from ethernet_interface.max_payload_bytes " +
                               std::to_string(system.ethernet->max_payload_bytes) + "; a block has one length");
        }
    }
    // A payload equal to the header size is refused too, since it leaves 0 bytes for data; one
    // byte more passes.
    if (const System* gse = find_system(systems, "gse"); gse != nullptr && gse->ethernet != nullptr &&
                                                         gse->ethernet->max_payload_bytes <= DownlinkBufferElement::HEADER_SIZE) {
        problems.push_back("system gse: ethernet_interface.max_payload_bytes " +
                           std::to_string(gse->ethernet->max_payload_bytes) + " leaves no room for data after the " +
                           std::to_string(DownlinkBufferElement::HEADER_SIZE) + "-byte downlink header");
    }
    for (const System& system : systems) {
        for (const auto& [type, ring] : system.ring_params) {
            // Ends with a dot so that the key appended to it makes one dotted path, which
            // keys_named can read back up to the first space. A new ring type needs its entry in
            // the names table first, because at() throws for a missing one.
            const std::string where = "system " + system.name + ": ring_buffer_interface." +
                                      RING_BUFFER_TYPE_OPTIONS_NAMES.at(type) + ".";
            // The readout reads a 4-byte pointer at a 4-byte RMAP address.
            if (ring.write_pointer_width_bytes != WRITE_POINTER_WIDTH_BYTES) {
                problems.push_back(where + "ring_write_pointer_width is " + std::to_string(ring.write_pointer_width_bytes) +
                                   "; write pointers are 4 bytes wide");
            }
            if (ring.frame_size_bytes == 0 || ring.frame_size_bytes > MAX_RING_FRAME_BYTES) {
                problems.push_back(where + "ring_frame_size_bytes is " + std::to_string(ring.frame_size_bytes) +
                                   "; a frame holds 1 to " + std::to_string(MAX_RING_FRAME_BYTES) + " bytes");
            }
        }
    }
    // The slices as the scheduler will scale them, to bound each read.
    std::vector<uint32_t> weights;
    // managed, weights, slices and VISITING_ORDER share one index. An absent system is therefore
    // kept as nullptr with weight 0, not dropped, or the later entries would be paired with the
    // wrong slice.
    std::vector<const Timing*> managed;
    for (const auto& name : VISITING_ORDER) {
        const System* system = find_system(systems, name);
        // end() stands for both an absent system and one without timing, so a single test on the
        // next line covers the two.
        const auto timing = system == nullptr ? system_timing.end() : system_timing.find(*system);
        managed.push_back(timing == system_timing.end() ? nullptr : &timing->second);
        weights.push_back(managed.back() == nullptr ? 0 : managed.back()->period);
    }
    const auto slices = schedule::normalized_periods(weights, CYCLE_PERIOD_S);
    for (std::size_t i = 0; i < managed.size(); ++i) {
        const Timing* timing = managed[i];
        if (timing == nullptr) {
            continue;
        }
        if (timing->retry_max_count == 0) {
            problems.push_back("system " + VISITING_ORDER[i] + ": timing.retry_max_count is 0; every read needs an attempt");
        }
        // A system given no share of the cycle has no slice to keep to.
        if (slices[i] != 0 && timing->timeout > slices[i]) {
            // A timeout equal to the slice passes: against a slice of 40 ms, 40 is accepted and 41
            // is refused.
            problems.push_back("system " + VISITING_ORDER[i] + ": timing.receive_timeout_millis " +
                               std::to_string(timing->timeout) + " is longer than its slice of " +
                               std::to_string(slices[i]) + " ms");
        }
    }
    return problems;
}

// A system listed here can still be accepted, as these lines are returned separately from the
// refusals.
std::vector<std::string> configuration_warnings(const std::vector<System>& systems) {
    std::vector<std::string> warnings;
    for (const auto& system : systems) {
        if (system.hex == DOWNLINK_STOP_CODE) {
            warnings.push_back("system " + system.name +
                               " has code 0x05, which ends a downlink batch: none of its packets reach the ground");
        }
    }
    return warnings;
}

std::vector<std::string> configuration_refusals(const LineInterface& line,
                                                const std::vector<std::string>& program_problems) {
    std::vector<std::string> lines = line.problems;
    lines.insert(lines.end(), program_problems.begin(), program_problems.end());
    // The vector returned by the call lives until the loop ends, so its strings can be moved out,
    // not copied.
    for (auto& problem : configuration_problems(line.systems, line.system_timing, line.local_address)) {
        lines.push_back(std::move(problem));
    }
    // Fixes the range that schema faults are compared with, so they cannot hide one another.
    // Otherwise a line just added for key "b" would suppress a fault of "a.b" in the same entry.
    // The range is copied into a new vector for each call, so the push_back below cannot
    // invalidate it.
    const std::size_t before_schema = lines.size();
    for (const auto& fault : line.schema_faults) {
        if (!already_named({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before_schema)}, fault)) {
            lines.push_back(fault.text);
        }
    }
    return lines;
}

}  // namespace assembly

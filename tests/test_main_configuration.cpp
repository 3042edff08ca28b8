// A configuration that cannot run is refused before any link is opened,
// with one message per fault naming what is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ConfigChecks.h"

namespace {

// Builds in memory a set of systems that the configuration checks accept, then spoils one aspect
// per case and compares the exact list of messages that comes back. The systems hold raw pointers
// into the fixture's own vectors of descriptors, so those vectors must neither reallocate nor go
// away while the systems are in use. For the same reason a fixture is built afresh for each case:
// the systems of a copy would still point into the original. Faults that refuse a configuration
// and conditions that are only warned about come from two separate functions, and the tests cover
// both.
struct Configuration {
    // Descriptors outlive the systems that point at them, as in the loader.
    std::vector<Ethernet> endpoints;
    std::vector<UART> lines;
    std::vector<SpaceWire> links;
    std::vector<System> systems;
    std::unordered_map<System, Timing> timing;
    std::string local_address = "127.0.0.1";

    // Room is reserved before the first pointer is taken, because a reallocation would leave
    // earlier systems with dangling pointers. The names below use three endpoints, two serial
    // lines and six SpaceWire links; raise the reserves before adding systems beyond them.
    Configuration() {
        endpoints.reserve(8);
        lines.reserve(4);
        links.reserve(8);
        const std::vector<std::string> names = {"housekeeping", "cdtede", "cdte1",   "cdte2",  "cdte3", "cdte4",
                                                "cmos1",        "cmos2",  "timepix", "uplink", "gse"};
        // Codes follow the order of the names: housekeeping gets 0x10, cdte2 gets 0x13 and gse
        // gets 0x1A. Reordering the names changes the codes quoted in the expected messages, and
        // the whole range stays clear of 0x05, which draws a warning.
        uint8_t code = 0x10;
        for (const auto& name : names) {
            System system(name, code++);
            if (name == "gse" || name == "cdte1" || name == "housekeeping") {
                // Endpoints are stored in name order, so index 0 is housekeeping, 1 is cdte1 and 2
                // is gse; a case below relies on index 2. The code has already been incremented
                // here, which makes the first port 9017.
                endpoints.emplace_back("127.0.0.2", 9000 + code, "tcp", 0, 1000, 0, 0, 0);
                system.ethernet = &endpoints.back();
            }
            if (name == "timepix" || name == "uplink") {
                lines.emplace_back("/dev/null", 9600, 0, 1, 8, 0, 32, 0, 0, 0);
                system.uart = &lines.back();
            }
            // The ring-buffer systems: read over SpaceWire, PC always, QL for the cameras.
            if (name.rfind("cdte", 0) == 0 && name != "cdtede") {
                // The prefix test alone would also match cdtede, which has no rings, hence its
                // exclusion by name.
                add_rings(system, {RING_BUFFER_TYPE_OPTIONS::PC});
            } else if (name.rfind("cmos", 0) == 0) {
                add_rings(system, {RING_BUFFER_TYPE_OPTIONS::PC, RING_BUFFER_TYPE_OPTIONS::QL});
            }
            // The system is copied here, so its interfaces and rings must be set before this
            // point.
            systems.push_back(system);
            if (name != "gse") {
                // Every system but gse gets a slice, which makes ten equal weights. The other
                // timing fields keep their defaults, which the check accepts.
                Timing slice;
                slice.period = 100;
                timing[system] = slice;
            }
        }
    }

    void add_rings(System& system, std::initializer_list<RING_BUFFER_TYPE_OPTIONS> types) {
        // The first link made belongs to cdte1, the only system here with both an Ethernet
        // endpoint and a SpaceWire link. Both carry 1000 as their payload limit, so the block
        // lengths agree until a case changes one.
        links.emplace_back(std::vector<uint8_t>{1}, std::vector<uint8_t>{}, 0x40, 0xFE, 0x00, 'f', 0, 1000, 0, 24, 1);
        system.spacewire = &links.back();
        for (const auto type : types) {
            system.ring_params.emplace(type, RingBufferParameters(4096, 0x100000, 16, 0x1000, 4, type));
        }
    }

    // The name must be present, since the search result is dereferenced without a comparison with
    // end(). With duplicate names the first system is returned. The reference is good only until
    // the vector of systems is changed by an erase or insertion.
    System& named(const std::string& name) {
        return *std::find_if(systems.begin(), systems.end(), [&](const System& s) { return s.name == name; });
    }
    std::vector<std::string> problems() const {
        return assembly::configuration_problems(systems, timing, local_address);
    }
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

}  // namespace

TEST(ConfigurationCheck, CompleteConfigurationPasses) {
    EXPECT_TRUE(Configuration().problems().empty()) << joined(Configuration().problems());
}

TEST(ConfigurationCheck, EachFaultIsNamed) {
    struct Case {
        std::string what;
        // Changes a fresh, complete configuration in place, so nothing carries over from one case
        // to the next.
        std::function<void(Configuration&)> spoil;
        // The complete list in the order reported; an empty list means the change must still be
        // accepted.
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"missing cmos2",
         [](Configuration& c) {
             c.systems.erase(std::find_if(c.systems.begin(), c.systems.end(),
                                          [](const System& s) { return s.name == "cmos2"; }));
         },
         {"no system named cmos2"}},
        {"missing gse and cdtede",
         [](Configuration& c) {
             // Messages follow the order of the check and not the order of removal: cdtede is
             // named before gse. The timing entry of cdtede stays behind and must not add a
             // message.
             c.systems.erase(std::remove_if(c.systems.begin(), c.systems.end(),
                                            [](const System& s) { return s.name == "gse" || s.name == "cdtede"; }),
                             c.systems.end());
         },
         {"no system named cdtede", "no system named gse"}},
        {"timepix without serial line", [](Configuration& c) { c.named("timepix").uart = nullptr; },
         {"system timepix has no serial interface (uart_interface)"}},
        {"uplink without serial line", [](Configuration& c) { c.named("uplink").uart = nullptr; },
         {"system uplink has no serial interface (uart_interface)"}},
        {"bridge without endpoint", [](Configuration& c) { c.named("cdte1").ethernet = nullptr; },
         {"system cdte1 has no Ethernet endpoint (ethernet_interface)"}},
        {"gse with a host name", [](Configuration& c) { c.endpoints[2].address = "ground.local"; },
         {"system gse has no IPv4 address: \"ground.local\""}},
        {"no local address", [](Configuration& c) { c.local_address.clear(); },
         {"no local address (an ethernet_interface holding only an address)"}},
        {"all periods 0",
         [](Configuration& c) {
             for (auto& entry : c.timing) {
                 entry.second.period = 0;
             }
         },
         {"every managed system's period (timing.total_allocation) is 0 or missing"}},
        {"no timing at all", [](Configuration& c) { c.timing.clear(); },
         {"every managed system's period (timing.total_allocation) is 0 or missing"}},
        {"two systems of one name", [](Configuration& c) { c.named("cdte3").name = "cdte2"; },
         {"no system named cdte3", "system cdte2: \"name\" is taken by an earlier system"}},
        {"three systems of one code",
         [](Configuration& c) {
             // Decimal 19 in the messages is 0x13, the code of cdte2. Both later systems are
             // reported against that first holder, so cdte4 is not compared with cdte3 in the
             // text.
             c.named("cdte3").hex = c.named("cdte2").hex;
             c.named("cdte4").hex = c.named("cdte2").hex;
         },
         {"system cdte3: \"hex\" 19 is the code of system cdte2", "system cdte4: \"hex\" 19 is the code of system cdte2"}},
        {"write pointer of 2 bytes, empty frame",
         [](Configuration& c) {
             // Two faults in one ring give two messages, the pointer width before the frame size.
             c.named("cmos1").ring_params[RING_BUFFER_TYPE_OPTIONS::QL] =
                 RingBufferParameters(0, 0, 16, 0x1004, 2, RING_BUFFER_TYPE_OPTIONS::QL);
         },
         {"system cmos1: ring_buffer_interface.ql.ring_write_pointer_width is 2; write pointers are 4 bytes wide",
          "system cmos1: ring_buffer_interface.ql.ring_frame_size_bytes is 0; a frame holds 1 to 4194304 bytes"}},
        {"frame past the bound",
         [](Configuration& c) {
             // One byte more than the largest accepted frame, 4194304 bytes.
             c.named("cdte1").ring_params[RING_BUFFER_TYPE_OPTIONS::PC] =
                 RingBufferParameters(4194305, 0, 16, 0x1000, 4, RING_BUFFER_TYPE_OPTIONS::PC);
         },
         {"system cdte1: ring_buffer_interface.pc.ring_frame_size_bytes is 4194305; a frame holds 1 to 4194304 bytes"}},
        {"camera without SpaceWire or its quick-look ring",
         [](Configuration& c) {
             c.named("cmos2").spacewire = nullptr;
             c.named("cmos2").ring_params.erase(RING_BUFFER_TYPE_OPTIONS::QL);
         },
         {"system cmos2: spacewire_interface is needed: its ring buffers are read over it",
          "system cmos2: ring_buffer_interface has no \"ql\" buffer; the cycle reads it"}},
        {"canister without rings", [](Configuration& c) { c.named("cdte3").ring_params.clear(); },
         {"system cdte3: ring_buffer_interface has no \"pc\" buffer; the cycle reads it"}},
        {"block lengths that differ",
         [](Configuration& c) {
             // The command type is set to SPW along with the changed length, leaving 1024 on the
             // link against 1000 on the endpoint.
             c.named("cdte1").type = COMMAND_TYPE_OPTIONS::SPW;
             c.links[0].max_payload_bytes = 1024;
         },
         {"system cdte1: spacewire_interface.max_payload_bytes 1024 differs from ethernet_interface.max_payload_bytes "
          "1000; a block has one length"}},
        // The downlink header is 8 bytes: 9 leaves one byte of data.
        {"downlink packet of a header only", [](Configuration& c) { c.named("gse").ethernet->max_payload_bytes = 8; },
         {"system gse: ethernet_interface.max_payload_bytes 8 leaves no room for data after the 8-byte downlink header"}},
        {"downlink packet of one data byte", [](Configuration& c) { c.named("gse").ethernet->max_payload_bytes = 9; },
         {}},
        {"no read attempt", [](Configuration& c) { c.timing[c.named("timepix")].retry_max_count = 0; },
         {"system timepix: timing.retry_max_count is 0; every read needs an attempt"}},
        // Ten equal weights: 200 ms each.
        {"time-out past the slice", [](Configuration& c) { c.timing[c.named("housekeeping")].timeout = 201; },
         {"system housekeeping: timing.receive_timeout_millis 201 is longer than its slice of 200 ms"}},
        {"time-out of exactly the slice", [](Configuration& c) { c.timing[c.named("housekeeping")].timeout = 200; }, {}},
    };
    for (const auto& c : cases) {
        Configuration configuration;
        c.spoil(configuration);
        // Whole vectors are compared, so an extra, missing or reordered message fails the case.
        EXPECT_EQ(configuration.problems(), c.expected) << c.what;
    }
}

TEST(ConfigurationCheck, OneWeightIsEnough) {
    Configuration configuration;
    // Only the values are changed, never the keys, so the map stays consistent. Nine weights of 0
    // beside a single 1 pass, whereas ten zeros are refused above.
    for (auto& entry : configuration.timing) {
        entry.second.period = entry.first.name == "uplink" ? 1 : 0;
    }
    EXPECT_TRUE(configuration.problems().empty());
}

TEST(ConfigurationCheck, CodeThatEndsADownlinkBatchIsWarnedAbout) {
    Configuration configuration;
    EXPECT_TRUE(assembly::configuration_warnings(configuration.systems).empty());
    // The code replaces 0x13 after the unchanged set has been shown to give no warning, so the
    // message can only come from this change.
    configuration.named("cdte2").hex = 0x05;
    EXPECT_EQ(assembly::configuration_warnings(configuration.systems),
              (std::vector<std::string>{"system cdte2 has code 0x05, which ends a downlink batch: none of its packets "
                                        "reach the ground"}));
}

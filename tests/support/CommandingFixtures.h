// Systems, descriptors and table paths shared by the commanding and
// configuration tests. Descriptors are static so that System copies stay
// valid for the whole test run, as the loader's descriptors do.
#pragma once

#include <string>

#include "Commanding.h"
#include "DataLinkLayer.h"
#include "Systems.h"

namespace commanding_fixtures {

inline std::string table(const std::string& name) {
    return std::string(FORMATTER_TEST_DATA) + "/commanding/" + name;
}

inline std::string config_file(const std::string& name) {
    return std::string(FORMATTER_TEST_DATA) + "/config/" + name;
}

// Path 03, reply path 00 00 00 02, logical addresses FE, key 0x20, CRC f.
inline SpaceWire* worked_example_link() {
    static SpaceWire link({0x03}, {0x00, 0x00, 0x00, 0x02}, 0xFE, 0xFE, 0x20, 'f', 0, 1024, 0, 24, 1);
    return &link;
}

inline System system_of(const std::string& name, uint8_t hex, COMMAND_TYPE_OPTIONS type,
                        SpaceWire* link = nullptr) {
    System system(name, hex);
    system.type = type;
    system.spacewire = link;
    return system;
}

}  // namespace commanding_fixtures

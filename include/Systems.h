// One party the program talks to. A System is identified by its one-byte
// code alone: equality and hash look at hex only, so every map keyed by
// System finds an entry by code, whatever the copy carries besides.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "DataLinkLayer.h"
#include "DirectMemoryAccess.h"
#include "Parameters.h"

class System {
public:
    std::string name;
    uint8_t hex = 0xFF;
    COMMAND_TYPE_OPTIONS type = COMMAND_TYPE_OPTIONS::NONE;
    // Not owned: descriptors live until the program ends.
    UART* uart = nullptr;
    SpaceWire* spacewire = nullptr;
    Ethernet* ethernet = nullptr;
    std::unordered_map<RING_BUFFER_TYPE_OPTIONS, RingBufferParameters> ring_params;

    System() = default;
    System(std::string name, uint8_t hex);

    bool operator==(const System& other) const { return hex == other.hex; }
    bool operator!=(const System& other) const { return hex != other.hex; }

    // Frame size of the commanding link's descriptor, with fall-backs when a
    // descriptor is missing; 0 for NONE and SPI.
    uint32_t get_frame_size() const;
    // Frame size of the ring buffer of type t; 0 and a message when absent.
    uint32_t get_frame_size(RING_BUFFER_TYPE_OPTIONS t) const;
};

template <>
struct std::hash<System> {
    std::size_t operator()(const System& system) const noexcept { return system.hex; }
};

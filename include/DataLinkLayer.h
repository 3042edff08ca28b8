// Link descriptors: the sizes the framing needs (DataLinkLayer) and the
// addressing of each physical link. The configuration loader creates each
// descriptor once; System values refer to them without owning them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Parameters.h"

class DataLinkLayer {
public:
    uint32_t mean_speed_bps = 0;
    uint32_t max_payload_bytes = 0;
    uint32_t frame_size_bytes = 0;
    uint32_t static_header_size = 0;
    uint32_t initial_header_size = 0;
    uint32_t subsequent_header_size = 0;
    uint32_t static_footer_size = 0;
    uint32_t initial_footer_size = 0;
    uint32_t subsequent_footer_size = 0;

    DataLinkLayer() = default;
    // The four initial/subsequent sizes are never configured and stay 0.
    DataLinkLayer(uint32_t mean_speed_bps, uint32_t max_payload_bytes, uint32_t frame_size_bytes,
                  uint32_t static_header_size, uint32_t static_footer_size);
};

enum class TransportLayerProtocol : uint8_t {
    NONE = 0,
    TCP = 1,
    UDP = 2,
};

class Ethernet : public DataLinkLayer {
public:
    std::string address;
    uint16_t port = 0;
    TransportLayerProtocol protocol = TransportLayerProtocol::NONE;

    // protocol text is matched case-insensitively against tcp and udp; any
    // other text gives NONE and a message, and construction still succeeds.
    Ethernet(std::string address, uint16_t port, std::string protocol, uint32_t mean_speed_bps,
             uint32_t max_payload_bytes, uint32_t frame_size_bytes, uint32_t static_header_size,
             uint32_t static_footer_size);
    Ethernet(std::string address, uint16_t port, TransportLayerProtocol protocol, uint32_t mean_speed_bps,
             uint32_t max_payload_bytes, uint32_t frame_size_bytes, uint32_t static_header_size,
             uint32_t static_footer_size);

    // "(udp)127.0.0.1:9999"; the protocol part is empty for NONE.
    std::string to_string() const;
};

class SpaceWire : public DataLinkLayer {
public:
    std::vector<uint8_t> target_path_address;
    std::vector<uint8_t> reply_path_address;
    uint8_t target_logical_address = 0;
    uint8_t source_logical_address = 0;
    uint8_t key = 0;
    char crc_draft = 'f';
    // Always copied from config::spw::RMAPCRCTable, never from an argument.
    std::array<uint8_t, 256> crc_table{};

    SpaceWire(std::vector<uint8_t> target_path_address, std::vector<uint8_t> reply_path_address,
              uint8_t target_logical_address, uint8_t source_logical_address, uint8_t key, char crc_draft,
              uint32_t mean_speed_bps, uint32_t max_payload_bytes, uint32_t frame_size_bytes,
              uint32_t static_header_size, uint32_t static_footer_size);
    SpaceWire(const SpaceWire& other);
    SpaceWire& operator=(const SpaceWire& other);

    // RMAP CRC-8 of bytes. Only variant 'f' is supported: any other reports
    // an error and yields 0.
    uint8_t crc(const std::vector<uint8_t>& bytes) const;
    uint8_t crc(const uint8_t* bytes, std::size_t size) const;
};

class UART : public DataLinkLayer {
public:
    std::string tty_path;
    uint32_t baud_rate = 0;
    uint8_t parity = 0;  // 0 none, 1 odd, 2 even
    uint8_t stop_bits = 1;
    uint8_t data_bits = 8;

    UART(std::string tty_path, uint32_t baud_rate, uint8_t parity, uint8_t stop_bits, uint8_t data_bits,
         uint32_t mean_speed_bps, uint32_t max_payload_bytes, uint32_t frame_size_bytes,
         uint32_t static_header_size, uint32_t static_footer_size);

    std::string to_string() const;
};

namespace utilities {
// Writes a bridge-framed SpaceWire packet to standard output as coloured
// byte groups: the RMAP command layout when link is given (its path lengths
// fix the groups), the RMAP read-reply layout when link is null. A packet
// not starting with 0, or too short for its groups, gets a message and a
// plain hex print instead.
void spw_print(std::vector<uint8_t> bytes, SpaceWire* link);
}  // namespace utilities

// A capture of the downlink in the classic pcap format, for packet tools
// (tshark, Wireshark, tcpdump -r). Each datagram is stored as the IPv4/UDP
// packet it travelled in (link type 228, raw IPv4), with the sender's and
// the station's real addresses and ports and valid checksums.
//
// File header, 24 bytes, little-endian:
//   offset size  content
//   0      4     magic a1b2c3d4 (written d4 c3 b2 a1): microsecond time stamps
//   4      2     version major 2
//   6      2     version minor 4
//   8      4     time zone offset 0
//   12     4     time stamp accuracy 0
//   16     4     snapshot length 65535
//   20     4     link type 228 (raw IPv4)
// Per datagram a 16-byte record header (seconds, microseconds, stored
// length, original length, little-endian), then:
//   IPv4 header, 20 bytes, big-endian:
//   0  1  0x45 (version 4, 5 words)     1  1  0 (type of service)
//   2  2  total length                  4  2  identification (running count)
//   6  2  0x4000 (don't fragment)       8  1  64 (time to live)
//   9  1  17 (UDP)                      10 2  header checksum
//   12 4  source address                16 4  destination address
//   UDP header, 8 bytes, big-endian:
//   0  2  source port   2  2  destination port   4  2  length (8 + data)
//   6  2  checksum over the pseudo-header, header and data (0 sent as ffff)
//   then the datagram's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "BufferedFile.h"

namespace ground {

inline constexpr uint32_t PCAP_LINKTYPE_IPV4 = 228;
inline constexpr std::size_t IPV4_UDP_HEADER_SIZE = 28;
// The largest UDP payload an IPv4 packet can carry.
inline constexpr std::size_t UDP_PAYLOAD_MAX = 65535 - IPV4_UDP_HEADER_SIZE;

// Addresses and ports in host order.
struct UdpEndpoints {
    uint32_t source_address = 0;
    uint16_t source_port = 0;
    uint32_t destination_address = 0;
    uint16_t destination_port = 0;
};

// The IPv4 and UDP headers for size bytes of data (size <= UDP_PAYLOAD_MAX).
std::array<uint8_t, IPV4_UDP_HEADER_SIZE> ipv4_udp_header(const UdpEndpoints& endpoints, uint16_t identification,
                                                           const uint8_t* data, std::size_t size);

class PcapWriter {
public:
    // Creates path and writes the file header; false with *error otherwise.
    bool open(const std::string& path, std::string* error, WriteQueue* queue = nullptr);
    bool is_open() const { return file.is_open(); }
    // One datagram received at wall time t (seconds since 1970). Longer
    // data than an IPv4 packet holds is stored cut, with its original length.
    void write(const UdpEndpoints& endpoints, const uint8_t* data, std::size_t size, double t);
    void flush() { file.flush(); }
    void close() { file.close(); }
    std::string failure() const { return file.failure(); }

private:
    BufferedFile file;
    uint16_t identification = 0;
};

}  // namespace ground

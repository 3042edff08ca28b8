// The downlink capture in pcap form: file header, record headers, IPv4/UDP headers.
#include "PcapWriter.h"

#include <cmath>

namespace ground {

namespace {

// Writes downlink datagrams to a pcap capture, giving each one rebuilt IPv4 and UDP headers. open
// must succeed first, since it writes the file header; each write then adds a record header, the
// packet headers and the payload, in that order. The pcap fields are little-endian and the packet
// headers big-endian, so the put_le and put_be helpers are not interchangeable.
void put_le32(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 24);
}

void put_le16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
}

void put_be16(uint8_t* out, uint16_t value) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

void put_be32(uint8_t* out, uint32_t value) {
    put_be16(out, static_cast<uint16_t>(value >> 16));
    put_be16(out + 2, static_cast<uint16_t>(value));
}

// The one's-complement sum of big-endian 16-bit words, an odd last byte padded with 0.
uint32_t add_words(uint32_t sum, const uint8_t* data, std::size_t size) {
    // The bytes 01 02 03 add 0x0102 and 0x0300, giving 0x0402. When pieces are chained through
    // sum, one of odd size must come last, or the words after it would be misaligned.
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
    if (size % 2) sum += uint32_t{data[size - 1]} << 8;
    return sum;
}

// Adding the carry back can carry again, hence the loop: 0x1FFFF becomes 0x10000, then 1, and the
// result is 0xFFFE.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

std::array<uint8_t, IPV4_UDP_HEADER_SIZE> ipv4_udp_header(const UdpEndpoints& endpoints, uint16_t identification,
                                                           const uint8_t* data, std::size_t size) {
    std::array<uint8_t, IPV4_UDP_HEADER_SIZE> header{};
    uint8_t* ip = header.data();
    uint8_t* udp = header.data() + 20;
    const uint16_t udp_length = static_cast<uint16_t>(8 + size);
    ip[0] = 0x45;
    put_be16(ip + 2, static_cast<uint16_t>(20 + udp_length));
    put_be16(ip + 4, identification);
    put_be16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = 17;
    put_be32(ip + 12, endpoints.source_address);
    put_be32(ip + 16, endpoints.destination_address);
    // Comes after the other IPv4 fields are set, while the checksum's own two bytes are still 0,
    // as the sum requires.
    put_be16(ip + 10, fold(add_words(0, ip, 20)));

    put_be16(udp, endpoints.source_port);
    put_be16(udp + 2, endpoints.destination_port);
    put_be16(udp + 4, udp_length);
    // Pseudo-header: both addresses, protocol 17, UDP length.
    uint32_t sum = add_words(0, ip + 12, 8);
    sum += 17 + udp_length;
    sum = add_words(sum, udp, 8);
    sum = add_words(sum, data, size);
    const uint16_t checksum = fold(sum);
    // In UDP over IPv4 a checksum of 0 means that none was computed, so a computed 0 is sent as
    // 0xFFFF.
    put_be16(udp + 6, checksum == 0 ? 0xFFFF : checksum);
    return header;
}

bool PcapWriter::open(const std::string& path, std::string* error, WriteQueue* queue) {
    if (!file.open(path, error, queue)) return false;
    uint8_t header[24] = {};
    put_le32(header, 0xA1B2C3D4);
    put_le16(header + 4, 2);
    put_le16(header + 6, 4);
    put_le32(header + 16, 65535);
    put_le32(header + 20, PCAP_LINKTYPE_IPV4);
    file.write(header, sizeof header);
    return true;
}

void PcapWriter::write(const UdpEndpoints& endpoints, const uint8_t* data, std::size_t size, double t) {
    const std::size_t stored = size > UDP_PAYLOAD_MAX ? UDP_PAYLOAD_MAX : size;
    // Rounded to whole microseconds before the split, so the fraction cannot reach 1000000:
    // 1.9999997 s becomes 2 s and 0. Times below 0 are written as 0.
    const long long microseconds = t > 0 ? std::llround(t * 1e6) : 0;
    uint8_t record[16];
    put_le32(record, static_cast<uint32_t>(microseconds / 1000000));
    put_le32(record + 4, static_cast<uint32_t>(microseconds % 1000000));
    put_le32(record + 8, static_cast<uint32_t>(IPV4_UDP_HEADER_SIZE + stored));
    // The full length, so a reader can tell that a longer payload was cut to stored bytes.
    put_le32(record + 12, static_cast<uint32_t>(IPV4_UDP_HEADER_SIZE + size));
    file.write(record, sizeof record);
    const auto headers = ipv4_udp_header(endpoints, identification++, data, stored);
    file.write(headers.data(), headers.size());
    file.write(data, stored);
}

}  // namespace ground

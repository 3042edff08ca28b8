// The link descriptors (Ethernet, SpaceWire, UART): their text forms, the SpaceWire CRC, and coloured byte dumps.
#include "DataLinkLayer.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "Console.h"
#include "Utilities.h"

// Holds the settings of the three kinds of link, with the sizes and speed they share kept in the
// DataLinkLayer base. Ethernet and UART can describe themselves as text, and SpaceWire computes
// the CRC of its packets. The second half prints SpaceWire packets as hex: spw_print picks a
// layout, command_groups or reply_groups cuts the packet into runs of bytes, and one loop writes
// the runs out. That loop has no bounds check of its own and relies on the widths adding up to no
// more than the packet.
DataLinkLayer::DataLinkLayer(uint32_t mean_speed_bps, uint32_t max_payload_bytes, uint32_t frame_size_bytes,
                             uint32_t static_header_size, uint32_t static_footer_size)
    : mean_speed_bps(mean_speed_bps),
      max_payload_bytes(max_payload_bytes),
      frame_size_bytes(frame_size_bytes),
      static_header_size(static_header_size),
      static_footer_size(static_footer_size) {}

namespace {

// Takes its own copy of the text and lowers it, so "TCP" and "tcp" are the same. Other text gives
// NONE and a line on stdout; nothing is thrown, and the Ethernet object is still built.
TransportLayerProtocol protocol_from_text(std::string text) {
    // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
    // hence the unsigned char parameter.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (text == "tcp") {
        return TransportLayerProtocol::TCP;
    }
    if (text == "udp") {
        return TransportLayerProtocol::UDP;
    }
    std::cout << "Future error in Ethernet constructor\n";
    return TransportLayerProtocol::NONE;
}

}  // namespace

// Only turns the protocol text into its enum value and hands everything to the constructor below,
// which does the storing.
Ethernet::Ethernet(std::string address, uint16_t port, std::string protocol, uint32_t mean_speed_bps,
                   uint32_t max_payload_bytes, uint32_t frame_size_bytes, uint32_t static_header_size,
                   uint32_t static_footer_size)
    : Ethernet(std::move(address), port, protocol_from_text(std::move(protocol)), mean_speed_bps, max_payload_bytes,
               frame_size_bytes, static_header_size, static_footer_size) {}

Ethernet::Ethernet(std::string address, uint16_t port, TransportLayerProtocol protocol, uint32_t mean_speed_bps,
                   uint32_t max_payload_bytes, uint32_t frame_size_bytes, uint32_t static_header_size,
                   uint32_t static_footer_size)
    : DataLinkLayer(mean_speed_bps, max_payload_bytes, frame_size_bytes, static_header_size, static_footer_size),
      address(std::move(address)),
      port(port),
      protocol(protocol) {}

// A protocol other than TCP or UDP leaves the brackets empty, as in "()address:port".
std::string Ethernet::to_string() const {
    std::string protocol_text;
    if (protocol == TransportLayerProtocol::TCP) {
        protocol_text = "tcp";
    } else if (protocol == TransportLayerProtocol::UDP) {
        protocol_text = "udp";
    }
    return "(" + protocol_text + ")" + address + ":" + std::to_string(port);
}

SpaceWire::SpaceWire(std::vector<uint8_t> target_path_address, std::vector<uint8_t> reply_path_address,
                     uint8_t target_logical_address, uint8_t source_logical_address, uint8_t key, char crc_draft,
                     uint32_t mean_speed_bps, uint32_t max_payload_bytes, uint32_t frame_size_bytes,
                     uint32_t static_header_size, uint32_t static_footer_size)
    : DataLinkLayer(mean_speed_bps, max_payload_bytes, frame_size_bytes, static_header_size, static_footer_size),
      target_path_address(std::move(target_path_address)),
      reply_path_address(std::move(reply_path_address)),
      target_logical_address(target_logical_address),
      source_logical_address(source_logical_address),
      key(key),
      crc_draft(crc_draft) {
    std::copy(std::begin(config::spw::RMAPCRCTable), std::end(config::spw::RMAPCRCTable), crc_table.begin());
}

// Written out by hand, so a field added to SpaceWire must be added here and in operator= as well,
// or copies will lack its value. The CRC table is filled from the constant table again, as in the
// main constructor.
SpaceWire::SpaceWire(const SpaceWire& other)
    : DataLinkLayer(other),
      target_path_address(other.target_path_address),
      reply_path_address(other.reply_path_address),
      target_logical_address(other.target_logical_address),
      source_logical_address(other.source_logical_address),
      key(other.key),
      crc_draft(other.crc_draft) {
    std::copy(std::begin(config::spw::RMAPCRCTable), std::end(config::spw::RMAPCRCTable), crc_table.begin());
}

SpaceWire& SpaceWire::operator=(const SpaceWire& other) {
    if (this != &other) {
        // The base fields are copied only by this call; without it the speed and sizes would keep
        // their old values.
        DataLinkLayer::operator=(other);
        target_path_address = other.target_path_address;
        reply_path_address = other.reply_path_address;
        target_logical_address = other.target_logical_address;
        source_logical_address = other.source_logical_address;
        key = other.key;
        crc_draft = other.crc_draft;
        std::copy(std::begin(config::spw::RMAPCRCTable), std::end(config::spw::RMAPCRCTable), crc_table.begin());
    }
    return *this;
}

uint8_t SpaceWire::crc(const std::vector<uint8_t>& bytes) const { return crc(bytes.data(), bytes.size()); }

// crc_table is always the standard table, so the sliced routine over it
// gives the same value, several times faster on long data.
uint8_t SpaceWire::crc(const uint8_t* bytes, std::size_t size) const {
    // Only draft 'f' is computed. Any other letter gives an error line and the value 0, without
    // reading the bytes. The letter is printed as a number, so 'e' shows as 101 and an unprintable
    // character can still be seen.
    if (crc_draft != 'f') {
        utilities::error_print("got bad SpaceWire CRC version!: " +
                               std::to_string(static_cast<int>(static_cast<unsigned char>(crc_draft))) + "\n");
        return 0;
    }
    return config::spw::spw_calculate_crc_uint_F(bytes, size);
}

UART::UART(std::string tty_path, uint32_t baud_rate, uint8_t parity, uint8_t stop_bits, uint8_t data_bits,
           uint32_t mean_speed_bps, uint32_t max_payload_bytes, uint32_t frame_size_bytes,
           uint32_t static_header_size, uint32_t static_footer_size)
    : DataLinkLayer(mean_speed_bps, max_payload_bytes, frame_size_bytes, static_header_size, static_footer_size),
      tty_path(std::move(tty_path)),
      baud_rate(baud_rate),
      parity(parity),
      stop_bits(stop_bits),
      data_bits(data_bits) {}

// std::to_string turns the one-byte fields into numbers; streamed directly, a uint8_t would come
// out as a character.
std::string UART::to_string() const {
    return "UART::" + std::string("\n\ttty_path \t= ") + tty_path + "\n\tbaud_rate \t= " + std::to_string(baud_rate) +
           "\n\tparity \t\t= " + std::to_string(parity) + "\n\tstop_bits \t= " + std::to_string(stop_bits) +
           "\n\tdata_bits \t= " + std::to_string(data_bits) + "\n";
}

// ---------------------------------------------------------------- packet dump

namespace {

// A run of neighbouring bytes printed in one colour and followed by a space. A width of 0 is
// allowed and prints only the space.
struct ByteGroup {
    std::size_t width;
    char colour;
};

// Letters without a case of their own, such as the 'n' used in the layouts, give the reset
// sequence and so plain text.
const char* colour_sequence(char letter) {
    switch (letter) {
        case 'b':
            return "\x1b[37;44m";
        case 'r':
            return "\x1b[37;41m";
        case 'y':
            return "\x1b[37;43m";
        default:
            return "\x1b[0m";
    }
}

// Widths and letters are paired by position, so colours needs a letter for every width.
std::vector<ByteGroup> make_groups(const std::vector<std::size_t>& widths, const std::string& colours) {
    std::vector<ByteGroup> groups;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        groups.push_back({widths[i], colours[i]});
    }
    return groups;
}

// Groups of an RMAP command after the 12-byte bridge header; empty when
// the packet is too short for the path lengths of link.
std::vector<ByteGroup> command_groups(const std::vector<uint8_t>& bytes, const SpaceWire& link) {
    const std::size_t t = link.target_path_address.size();
    const std::size_t r = link.reply_path_address.size();
    // Skips the 12-byte bridge header, the target path and the two bytes after it. The size test
    // below must come before this index is used.
    const std::size_t instruction_index = t + 14;
    if (bytes.size() <= instruction_index) {
        return {};
    }
    // This bit chooses the layout that carries data and a closing CRC byte. With t = 1 and r = 4
    // it needs at least 34 bytes, and a packet of 40 has d = 40 - 34 = 6 data bytes. The size test
    // also keeps the unsigned subtraction from wrapping. The layout without data needs 33 bytes
    // for the same paths.
    if (bytes[instruction_index] & 0x20) {
        if (bytes.size() < t + r + 29) {
            return {};
        }
        const std::size_t d = bytes.size() - (t + r + 29);
        return make_groups({12, t, 1, 1, 1, 1, r, 1, 2, 1, 4, 3, 1, d, 1}, "nbrynnbrnnnnnbn");
    }
    if (bytes.size() < t + r + 28) {
        return {};
    }
    return make_groups({12, t, 1, 1, 1, 1, r, 1, 2, 1, 4, 3, 1}, "nbrynnbrnnnnn");
}

// Groups of an RMAP read reply: bridge header, 11-byte reply header, data,
// data CRC.
std::vector<ByteGroup> reply_groups(const std::vector<uint8_t>& bytes) {
    // The fixed groups take 25 bytes, so a reply of 30 has 5 data bytes. The subtraction is
    // unsigned: the caller must make sure there are at least 25.
    return make_groups({12, 1, 1, 1, 1, 1, 2, 1, 3, 1, bytes.size() - 25, 1}, "nrynnrnnnnbn");
}

}  // namespace

// A link means the bytes are a command, whose path lengths it supplies; a null link means a reply.
// A packet that fits no layout is still shown, as plain hex after an error line.
void utilities::spw_print(std::vector<uint8_t> bytes, SpaceWire* link) {
    if (!bytes.empty() && bytes[0] != 0) {
        error_print("got malformed SpaceWire Ethernet header!\n");
        hex_print(bytes);
        return;
    }
    std::vector<ByteGroup> groups;
    // The reply layout depends on this test. An empty packet passes the header check above and is
    // caught here.
    if (bytes.size() > 25) {
        groups = link ? command_groups(bytes, *link) : reply_groups(bytes);
    }
    if (groups.empty()) {
        error_print("SpaceWire message is impossibly short!\n");
        hex_print(bytes);
        return;
    }
    static const char DIGITS[] = "0123456789abcdef";
    // The groups' colours only where they can be seen: a file, a pipe or
    // the journal gets the digits alone.
    const bool colour = console_colour;
    std::string text;
    // Runs on across the groups and is not reset between them, so it is the position in the whole
    // packet.
    std::size_t index = 0;
    for (const ByteGroup& group : groups) {
        for (std::size_t k = 0; k < group.width; ++k, ++index) {
            if (colour) text += colour_sequence(group.colour);
            // High half first, then low: 0x3f becomes "3f".
            text.push_back(DIGITS[bytes[index] >> 4]);
            text.push_back(DIGITS[bytes[index] & 0x0F]);
            if (colour) text += RESET_COLOUR;
        }
        text.push_back(' ');
    }
    if (colour) text += RESET_COLOUR;
    text += "\n";
    // Must exist before the write, because a journal stream asks for the priority when the line
    // begins. The dump is built first and written in one go, and the earlier priority returns when
    // the function ends.
    const console::Priority priority(console::debug_priority());
    std::cout << text;
}

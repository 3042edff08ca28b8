// The raw blocking RMAP initiator the transport is measured against.
#include "RawInitiator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Parameters.h"

namespace bench {

namespace {

// The program's own RMAP CRC routine: both initiators pay the same for it.
uint8_t crc_of(const uint8_t* bytes, std::size_t size) { return config::spw::spw_calculate_crc_uint_F(bytes, size); }

// Appends the low width bytes of value, most significant first: 1024 with width 3 becomes 00 04
// 00.
void put_be(std::vector<uint8_t>& out, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * (width - 1 - i))));
}

// The reverse of put_be, for widths up to 8: 00 04 00 gives 1024.
uint64_t get_be(const uint8_t* in, unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | in[i];
    return value;
}

}  // namespace

// Connects with a blocking call and throws when that fails, so a constructed initiator has a
// connected socket. The paths and addresses are kept because each read builds its command anew.
RawInitiator::RawInitiator(uint16_t port, std::vector<uint8_t> target_path, std::vector<uint8_t> reply_path,
                           uint8_t target_logical_address, uint8_t initiator_logical_address, uint8_t key)
    : target_path(std::move(target_path)), reply_path(std::move(reply_path)),
      target_logical_address(target_logical_address), initiator_logical_address(initiator_logical_address),
      key(key) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("raw initiator: connect: " + std::string(strerror(errno)));
    }
}

RawInitiator::~RawInitiator() {
    if (fd >= 0) ::close(fd);
}

bool RawInitiator::read(uint32_t address, uint32_t length) {
    // The first read uses 1, and the 16-bit count wraps to 0 after 65535. One read is outstanding
    // at a time, so a reused id cannot be mistaken.
    ++transaction;
    // Reply path lengths are sent in whole words.
    const uint8_t path_code = static_cast<uint8_t>((reply_path.size() + 3) / 4);
    // clear keeps the capacity, so later reads build the command without allocating.
    command.clear();
    put_be(command, 0, 4);
    put_be(command, 0, 8);  // length, filled in below
    command.insert(command.end(), target_path.begin(), target_path.end());
    // The header CRC starts at the logical address; the target path in front is left out of it.
    const std::size_t header_start = command.size();
    command.push_back(target_logical_address);
    command.push_back(0x01);
    command.push_back(static_cast<uint8_t>(0x4C | path_code));  // read, reply, increment
    command.push_back(key);
    // Zeros in front fill the reply path to whole words: 4 bytes need none (code 1), 5 bytes would
    // need 3 (code 2).
    command.insert(command.end(), 4 * path_code - reply_path.size(), 0x00);
    command.insert(command.end(), reply_path.begin(), reply_path.end());
    command.push_back(initiator_logical_address);
    put_be(command, transaction, 2);
    command.push_back(0x00);
    put_be(command, address, 4);
    put_be(command, length, 3);
    command.push_back(crc_of(command.data() + header_start, command.size() - header_start));
    // Known only now that the command is complete. With a one-byte target path and a four-byte
    // reply path it is 33 - 12 = 21.
    const uint64_t packet = command.size() - 12;
    for (unsigned i = 0; i < 8; ++i) command[4 + i] = static_cast<uint8_t>(packet >> (8 * (7 - i)));

    // A short write counts as failure, as the command is not resumed.
    if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) {
        return false;
    }
    // Bridge header 12, reply header 12, data and one CRC byte: 1049 for a 1024-byte read. The
    // loop below asks for exactly this many, so it never reads into a following reply.
    const std::size_t expected = DATA_OFFSET + length + 1;
    // resize only grows the first time: the buffer is kept at its largest.
    if (reply.size() < expected) reply.resize(expected);
    std::size_t got = 0;
    while (got < expected) {
        const ssize_t n = ::recv(fd, reply.data() + got, expected - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    // From here the offsets are those of the reply header: status at 3, transaction id at 5, data
    // length at 8, header CRC at 11.
    const uint8_t* rmap = reply.data() + 12;
    // The checks stop at the first mismatch. The data CRC comes last, as it is the one whose cost
    // grows with the length.
    return get_be(reply.data() + 4, 8) == expected - 12 && crc_of(rmap, 11) == rmap[11] && rmap[3] == 0x00 &&
           get_be(rmap + 5, 2) == transaction && get_be(rmap + 8, 3) == length &&
           crc_of(data(), length) == reply[expected - 1];
}

}  // namespace bench

// The benchmarks' loopback RMAP target: blocking sockets, one thread per
// connection, replies gathered from a precomputed pattern.
#include "LoopbackTarget.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Parameters.h"

namespace bench {

namespace {

// Bridge framing in front of each packet, both ways: four bytes that are not checked on arrival,
// then the packet length as eight big-endian bytes. The length leaves out these 12 bytes.
constexpr std::size_t BRIDGE_HEADER = 12;
// From the end of a read command: initiator (12), transaction id (11, 10),
// extended address (9), address (8..5), data length (4..2), header CRC (1).
constexpr std::size_t TAIL = 12;

// The program's own RMAP CRC routine, the quickest at hand.
uint8_t crc_of(const uint8_t* bytes, std::size_t size) { return config::spw::spw_calculate_crc_uint_F(bytes, size); }

int listen_loopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("bench target: socket: " + std::string(strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the OS choose, so the number is only known after bind, through getsockname
    // below.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        throw std::runtime_error("bench target: bind/listen: " + std::string(strerror(errno)));
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// Blocks until size bytes have arrived, however TCP splits them. False means the peer closed or
// recv failed, and part of the buffer may then already be written.
bool read_exactly(int fd, uint8_t* into, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, into + got, size - got, 0);
        if (n > 0) {
            // errno is only looked at when n is negative; an interrupted call just goes round
            // again.
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Sends all the parts in order, going on after partial sends. It moves the base and length of the
// caller's entries, so the array cannot be used again afterwards.
bool send_all(int fd, iovec* parts, int count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE that
        // would end the benchmark.
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Skip the parts that went out whole, then trim the one cut short. With parts of 24, 1024
        // and 1 bytes and n = 100, the first is dropped, 76 bytes remain, and the second restarts
        // at offset 76 with 948 left.
        while (count > 0 && static_cast<std::size_t>(n) >= parts->iov_len) {
            n -= static_cast<ssize_t>(parts->iov_len);
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + n;
            parts->iov_len -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

}  // namespace

// Fills the pattern and opens both listeners and the wake pipe before the thread starts, because
// run() uses them at once. Both ports are therefore valid as soon as the constructor returns.
LoopbackTarget::LoopbackTarget(std::size_t path_length, uint32_t write_pointer_address, uint32_t pointer_step)
    : path_length(path_length), write_pointer_address(write_pointer_address), pointer_step(pointer_step),
      pattern(MAX_DATA) {
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = pattern_byte(i);
    bridge_listener = listen_loopback(bridge_port);
    idle_listener = listen_loopback(idle_listen_port);
    if (::pipe(wake) != 0) throw std::runtime_error("bench target: pipe: " + std::string(strerror(errno)));
    thread = std::thread([this] { run(); });
}

// Wakes the thread through the pipe and joins it before closing any descriptor. Until the join,
// run() may still be polling them and changing the connection list.
LoopbackTarget::~LoopbackTarget() {
    const uint8_t stop = 1;
    if (::write(wake[1], &stop, 1) != 1) ::shutdown(bridge_listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(bridge_listener);
    ::close(idle_listener);
    ::close(wake[0]);
    ::close(wake[1]);
    for (const Connection& c : connections) ::close(c.fd);
}

// One thread serves every connection, so both initiators meet the same
// target thread and the same wake-ups: a thread per connection would make
// whichever initiator goes second pay for waking its thread.
void LoopbackTarget::run() {
    std::vector<uint8_t> packet;
    for (;;) {
        // Rebuilt on every round: the pipe, the two listeners, then the connections in list order,
        // so entry i belongs to connection i - 3. Idle connections ask for no events, so data sent
        // on them does not wake the loop.
        std::vector<pollfd> watched = {{wake[0], POLLIN, 0}, {bridge_listener, POLLIN, 0}, {idle_listener, POLLIN, 0}};
        for (const Connection& c : connections) watched.push_back({c.fd, static_cast<short>(c.idle ? 0 : POLLIN), 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The pipe comes first, so a stop request wins over pending commands.
        if (watched[0].revents != 0) return;
        // Accepts at most one connection per listener each round. Others still waiting make the
        // next poll return at once.
        for (std::size_t i = 1; i <= 2; ++i) {
            if ((watched[i].revents & POLLIN) == 0) continue;
            const int fd = ::accept(watched[i].fd, nullptr, nullptr);
            if (fd < 0) continue;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Appended at the end, so the connections already polled keep their positions. The new
            // one is first watched in the next round.
            connections.push_back({fd, i == 2, {}});
        }
        // Bounded by the polled set, not by the connection list, which may have just grown.
        for (std::size_t i = 3; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            Connection& c = connections[i - 3];
            if (!serve_one(c, packet)) {
                ::close(c.fd);
                // Only marked here and erased after the loop, as erasing at once would shift the
                // later connections away from their poll entries.
                c.fd = -1;
            }
        }
        connections.erase(std::remove_if(connections.begin(), connections.end(),
                                         [](const Connection& c) { return c.fd < 0; }),
                          connections.end());
    }
}

// A read command arrives in one piece; reading it whole once it has begun
// to arrive does not hold the other connections up for long.
bool LoopbackTarget::serve_one(Connection& c, std::vector<uint8_t>& packet) {
    uint8_t header[BRIDGE_HEADER];
    if (!read_exactly(c.fd, header, sizeof header)) return false;
    uint64_t length = 0;
    // Big-endian, most significant byte first; the four leading bytes are skipped.
    for (std::size_t i = 4; i < BRIDGE_HEADER; ++i) length = length << 8 | header[i];
    if (length > (1u << 16)) return false;  // a read command is short: the stream is lost
    // The buffer is shared by all connections and keeps its capacity, so once it has grown,
    // commands no longer allocate.
    packet.resize(length);
    return read_exactly(c.fd, packet.data(), packet.size()) && answer(c.fd, packet, c.crcs);
}

// Parses one read command and sends its reply; false makes run() drop the connection. The tail is
// found from the end of the packet because the reply path before it varies in length.
bool LoopbackTarget::answer(int connection, const std::vector<uint8_t>& packet,
                            std::map<std::size_t, uint8_t>& crcs) {
    // The four bytes are logical address, protocol, instruction and key. With a one-byte target
    // path the shortest command accepted is 1 + 4 + 12 = 17 bytes.
    if (packet.size() < path_length + 4 + TAIL) return false;
    const uint8_t* tail = packet.data() + packet.size() - TAIL;
    const uint8_t target = packet[path_length];
    const uint8_t instruction = packet[path_length + 2];
    const uint8_t initiator = tail[0];
    const uint32_t address = uint32_t{tail[4]} << 24 | uint32_t{tail[5]} << 16 | uint32_t{tail[6]} << 8 | tail[7];
    const uint32_t length = uint32_t{tail[8]} << 16 | uint32_t{tail[9]} << 8 | tail[10];
    if (length > MAX_DATA) return false;

    uint8_t head[BRIDGE_HEADER + 12] = {0};
    // Reply header, data and data CRC, without the bridge header: a 1024-byte read gives 1037.
    const uint64_t reply_size = 12 + uint64_t{length} + 1;
    for (std::size_t i = 0; i < 8; ++i) head[4 + i] = static_cast<uint8_t>(reply_size >> (8 * (7 - i)));
    uint8_t* rmap = head + BRIDGE_HEADER;
    rmap[0] = initiator;
    rmap[1] = 0x01;
    // Clears the command bit and keeps the rest, so 0x4D comes back as 0x0D.
    rmap[2] = static_cast<uint8_t>(instruction & ~0x40);
    rmap[3] = 0x00;
    rmap[4] = target;
    // The transaction id is echoed, so the initiator can match the reply to its command.
    rmap[5] = tail[1];
    rmap[6] = tail[2];
    rmap[7] = 0x00;
    rmap[8] = tail[8];
    rmap[9] = tail[9];
    rmap[10] = tail[10];
    rmap[11] = crc_of(rmap, 11);

    uint8_t pointer_data[4];
    const uint8_t* data = pattern.data();
    uint8_t crc = 0;
    if (address == write_pointer_address && length == 4) {
        // Advances before answering and wraps at 32 bits. With a step of 1 << 24 the first answer
        // is 0x01000000, and the 256th is 0 again.
        const uint32_t value = pointer += pointer_step;
        for (std::size_t i = 0; i < 4; ++i) pointer_data[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
        data = pointer_data;
        crc = crc_of(pointer_data, 4);
    } else {
        // The length is enough as a key because the data start at the beginning of the pattern
        // whatever the address. Only the first read of a length on a connection pays for the CRC.
        const auto known = crcs.find(length);
        crc = known != crcs.end() ? known->second : (crcs[length] = crc_of(pattern.data(), length));
    }
    // The cast is needed because iovec has no const form; sendmsg only reads the data. The parts
    // point at locals, which is fine as send_all returns only when it is done with them.
    iovec parts[3] = {{head, sizeof head}, {const_cast<uint8_t*>(data), length}, {&crc, 1}};
    return send_all(connection, parts, 3);
}

}  // namespace bench

// Scripted peers for the transport tests: a TCP listener whose one
// connection is served by a script on its own thread (reply short, late,
// never, or close), a pseudo-terminal standing in for a serial device, a
// plain UDP end for the ground, and replies in the bridge's framing.
// Everything listens on loopback with ports the kernel picks, so tests run
// in parallel.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "Parameters.h"

namespace transport_test {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Generous: a peer only waits this long when the machine under test hangs.
inline constexpr milliseconds PEER_PATIENCE{10000};

inline Bytes be_bytes(uint64_t value, unsigned n) {
    Bytes out(n);
    for (unsigned i = 0; i < n; ++i) {
        out[n - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Bridge framing: four zero bytes, the packet length in 8 bytes, the packet.
inline Bytes bridge_frame(const Bytes& packet) { return concat({Bytes(4, 0x00), be_bytes(packet.size(), 8), packet}); }

// An RMAP read reply as the bridge hands it back: 12 bridge bytes, then
// initiator, protocol, instruction, status, target, transaction id (2),
// reserved, data length (3), header CRC, data, data CRC.
inline Bytes rmap_read_reply(const Bytes& data, uint8_t status = 0x00, uint8_t initiator = 0xFE,
                             uint8_t target = 0xFE) {
    Bytes header = concat({{initiator, 0x01, 0x0D, status, target, 0x00, 0x00, 0x00}, be_bytes(data.size(), 3)});
    header.push_back(config::spw::spw_calculate_crc_uint_F(header));
    return bridge_frame(concat({header, data, {config::spw::spw_calculate_crc_uint_F(data)}}));
}

// An RMAP write reply: 12 bridge bytes, then initiator, protocol,
// instruction, status, target, transaction id (2), header CRC: 20 bytes.
inline Bytes rmap_write_reply(uint8_t status, uint8_t initiator = 0xFE, uint8_t target = 0xFE) {
    Bytes header = {initiator, 0x01, 0x2C, status, target, 0x00, 0x00};
    header.push_back(config::spw::spw_calculate_crc_uint_F(header));
    return bridge_frame(header);
}

// Address and length of an RMAP read command, counted from the end of its
// bridge frame: address (4), data length (3), header CRC (1).
struct ReadRequest {
    uint32_t address = 0;
    uint32_t length = 0;
};
inline ReadRequest parse_read_request(const Bytes& frame) {
    const std::size_t n = frame.size();
    if (n < 12 + 8) throw std::runtime_error("read command too short");
    ReadRequest request;
    for (std::size_t i = n - 8; i < n - 4; ++i) request.address = (request.address << 8) | frame[i];
    for (std::size_t i = n - 4; i < n - 1; ++i) request.length = (request.length << 8) | frame[i];
    return request;
}

// One accepted connection, as seen by a script.
class PeerConnection {
public:
    PeerConnection(int fd, const std::atomic<bool>& stopping) : fd(fd), stopping(stopping) {}

    // Exactly n bytes; false when the connection ended, the peer was told
    // to stop, or limit passed.
    bool read_exact(std::size_t n, Bytes& out, milliseconds limit = PEER_PATIENCE) {
        out.clear();
        const auto deadline = Clock::now() + limit;
        while (out.size() < n) {
            if (!wait_readable(deadline)) return false;
            uint8_t chunk[8192];
            const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
            if (got <= 0) return false;
            out.insert(out.end(), chunk, chunk + got);
        }
        return true;
    }

    // One bridge frame, header included.
    bool read_frame(Bytes& frame, milliseconds limit = PEER_PATIENCE) {
        Bytes header, packet;
        if (!read_exact(12, header, limit)) return false;
        uint64_t length = 0;
        for (std::size_t i = 4; i < 12; ++i) length = (length << 8) | header[i];
        if (length > (1u << 20) || !read_exact(length, packet, limit)) return false;
        frame = concat({header, packet});
        return true;
    }

    // Whatever arrives until the peer is stopped or the connection ends.
    Bytes read_until_stopped() {
        Bytes all;
        while (wait_readable(Clock::now() + PEER_PATIENCE)) {
            uint8_t chunk[4096];
            const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            all.insert(all.end(), chunk, chunk + got);
        }
        return all;
    }

    void send(const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // The machine then reads an end of stream after what was sent.
    void shutdown_write() { ::shutdown(fd, SHUT_WR); }
    bool told_to_stop() const { return stopping.load(); }

private:
    bool wait_readable(Clock::time_point deadline) {
        while (!stopping.load() && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) return true;
        }
        return false;
    }

    int fd;
    const std::atomic<bool>& stopping;
};

// A TCP listener on a loopback address. The machine connects in its
// constructor (the connection waits in the backlog); start() accepts it and
// runs the script on a thread; stop() ends every wait and joins.
class ScriptedTcpPeer {
public:
    explicit ScriptedTcpPeer(const std::string& address = "127.0.0.1") {
        listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 4) != 0) {
            throw std::runtime_error("cannot listen on " + address);
        }
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        bound = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), ntohs(addr.sin_port));
    }
    ~ScriptedTcpPeer() {
        stop();
        ::close(listen_fd);
    }
    ScriptedTcpPeer(const ScriptedTcpPeer&) = delete;
    ScriptedTcpPeer& operator=(const ScriptedTcpPeer&) = delete;

    boost::asio::ip::tcp::endpoint endpoint() const { return bound; }

    // Serves the next connection; a script that has ended (closing its
    // connection) may be followed by another, for a machine that reconnects.
    void start(std::function<void(PeerConnection&)> script) {
        if (worker.joinable()) worker.join();
        worker = std::thread([this, script = std::move(script)] {
            pollfd p{listen_fd, POLLIN, 0};
            const auto deadline = Clock::now() + PEER_PATIENCE;
            while (!stopping.load() && Clock::now() < deadline) {
                if (::poll(&p, 1, 10) > 0) break;
            }
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) return;
            PeerConnection connection(fd, stopping);
            script(connection);
            ::close(fd);
        });
    }
    void stop() {
        stopping = true;
        if (worker.joinable()) worker.join();
    }

private:
    int listen_fd = -1;
    boost::asio::ip::tcp::endpoint bound;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

// One row of a reply table: what the peer does after reading one frame.
struct Reply {
    enum Then { STAY, HALF_CLOSE, CLOSE };
    Bytes bytes;  // nothing is sent when empty
    Then then = STAY;
    // Sent as written, without the command's transaction identifier.
    bool keep_transaction = false;
};

// The RMAP CRC-8 worked bit by bit (x^8 + x^2 + x + 1, least significant
// bit first), apart from the program's table.
inline uint8_t reference_crc(const uint8_t* bytes, std::size_t size) {
    uint8_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : crc >> 1;
    }
    return crc;
}

// A command frame of the rig's links (1-byte target path, 4-byte reply
// path, 4-byte address) as it goes on the wire with transaction identifier
// `id`: bridge header 0..11, path 12, header 13..31 with the identifier at
// 22..23, header CRC at 32 (a read's last byte; a write's data follows it).
inline Bytes with_transaction(Bytes command, uint16_t id) {
    constexpr std::size_t HEADER = 13, TRANSACTION = 22, HEADER_CRC = 32;
    if (command.size() <= HEADER_CRC) throw std::runtime_error("no command frame of the rig");
    command[TRANSACTION] = static_cast<uint8_t>(id >> 8);
    command[TRANSACTION + 1] = static_cast<uint8_t>(id);
    command[HEADER_CRC] = reference_crc(command.data() + HEADER, HEADER_CRC - HEADER);
    return command;
}

// The bridge's reply echoes its command's transaction identifier. Replies
// are written here with identifier 0; this gives one the identifier of
// `command` (a frame with the rig's 1-byte target path and 4-byte reply
// path) and makes its header CRC again, unless that CRC did not hold: a
// reply spoilt on purpose stays spoilt. Other bytes are left as they are.
inline Bytes answering(const Bytes& command, Bytes reply) {
    constexpr std::size_t COMMAND_TRANSACTION = 12 + 1 + 4 + 4 + 1;
    if (reply.size() < 20 || command.size() < COMMAND_TRANSACTION + 2) return reply;
    const std::size_t crc_at = (reply[14] & 0x20) != 0 ? 19 : 23;
    if (reply.size() <= crc_at) return reply;
    const auto crc_of = [&] { return config::spw::spw_calculate_crc_uint_F(reply.data() + 12, crc_at - 12); };
    if (reply[crc_at] != crc_of()) return reply;
    reply[17] = command[COMMAND_TRANSACTION];
    reply[18] = command[COMMAND_TRANSACTION + 1];
    reply[crc_at] = crc_of();
    return reply;
}

inline void send_reply(PeerConnection& peer, const Bytes& command, const Reply& reply) {
    if (!reply.bytes.empty()) peer.send(reply.keep_transaction ? reply.bytes : answering(command, reply.bytes));
    if (reply.then == Reply::HALF_CLOSE) peer.shutdown_write();
}

// Reads frames and answers each with the next row; once the rows are used
// up it only records. Every frame read is appended to `received`.
inline std::function<void(PeerConnection&)> reply_table(std::vector<Reply> rows, std::vector<Bytes>& received,
                                                        std::mutex& guard) {
    return [rows = std::move(rows), &received, &guard](PeerConnection& peer) {
        for (std::size_t i = 0;; ++i) {
            Bytes frame;
            if (!peer.read_frame(frame)) return;
            {
                std::lock_guard<std::mutex> lock(guard);
                received.push_back(frame);
            }
            if (i >= rows.size()) continue;
            send_reply(peer, frame, rows[i]);
            if (rows[i].then == Reply::CLOSE) return;
        }
    };
}

// Answers RMAP read commands like a detector behind the bridge: `answer`
// gives the reply to the index-th read (counting from 0). Every request is
// logged. Stops at the end of the connection or on a CLOSE row.
inline std::function<void(PeerConnection&)> serve_reads(std::function<Reply(const ReadRequest&, unsigned)> answer,
                                                        std::vector<ReadRequest>& log, std::mutex& guard) {
    return [answer = std::move(answer), &log, &guard](PeerConnection& peer) {
        for (unsigned i = 0;; ++i) {
            Bytes frame;
            if (!peer.read_frame(frame)) return;
            const ReadRequest request = parse_read_request(frame);
            {
                std::lock_guard<std::mutex> lock(guard);
                log.push_back(request);
            }
            const Reply reply = answer(request, i);
            send_reply(peer, frame, reply);
            if (reply.then == Reply::CLOSE) return;
        }
    };
}

// A housekeeping board, which has no reply header, answering its first
// 2-byte request only after `late` (when the exchange has given up) with
// `late_reply`, and the next request at once with `reply`.
inline std::function<void(PeerConnection&)> board_answering_first_late(milliseconds late, Bytes late_reply,
                                                                       Bytes reply) {
    return [=](PeerConnection& peer) {
        Bytes request;
        if (!peer.read_exact(2, request)) return;
        std::this_thread::sleep_for(late);
        peer.send(late_reply);
        if (peer.read_exact(2, request)) peer.send(reply);
    };
}

// The master side of a pseudo-terminal; the machine opens the slave path.
class Pty {
public:
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
        path = ::ptsname(master);
        // Held open so the line and its settings outlive the machine's use.
        slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::cfsetspeed(&raw, B9600);
        // Left odd with two stop bits, so settings the machine does not
        // apply stay visible.
        raw.c_cflag |= PARODD | CSTOPB;
        ::tcsetattr(slave, TCSANOW, &raw);
    }
    ~Pty() {
        ::close(slave);
        ::close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    void write(const Bytes& bytes) { (void)!::write(master, bytes.data(), bytes.size()); }
    // What the machine wrote, waiting at most limit for n bytes.
    Bytes read(std::size_t n, milliseconds limit = milliseconds(2000)) {
        Bytes out;
        const auto deadline = Clock::now() + limit;
        while (out.size() < n && Clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            uint8_t chunk[256];
            const ssize_t got = ::read(master, chunk, std::min(sizeof chunk, n - out.size()));
            if (got <= 0) break;
            out.insert(out.end(), chunk, chunk + got);
        }
        return out;
    }
    // Fills the line towards the master, which nobody reads, until the
    // kernel takes no more: what a device that stopped reading looks like.
    void fill_unread() {
        const int flags = ::fcntl(slave, F_GETFL);
        ::fcntl(slave, F_SETFL, flags | O_NONBLOCK);
        const Bytes junk(4096, 0x55);
        // The kernel moves what was written on towards the master's reader
        // in the background, which makes room again: full is when a pause
        // has made none.
        for (int round = 0; round < 100; ++round) {
            std::size_t taken = 0;
            ssize_t n = 0;
            while ((n = ::write(slave, junk.data(), junk.size())) > 0) taken += static_cast<std::size_t>(n);
            if (taken == 0 && round > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::fcntl(slave, F_SETFL, flags);
    }
    // Reads off everything waiting at the master.
    void drain() {
        uint8_t chunk[4096];
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, 50) > 0 && ::read(master, chunk, sizeof chunk) > 0) {
        }
    }
    termios settings() const {
        termios now{};
        ::tcgetattr(slave, &now);
        return now;
    }

    std::string path;

private:
    int master = -1;
    int slave = -1;
};

// A plain UDP socket on a loopback address, port picked by the kernel.
class UdpEnd {
public:
    explicit UdpEnd(const std::string& address = "127.0.0.1") {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error("cannot bind udp on " + address);
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        bound = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(address), ntohs(addr.sin_port));
    }
    ~UdpEnd() { ::close(fd); }
    UdpEnd(const UdpEnd&) = delete;
    UdpEnd& operator=(const UdpEnd&) = delete;

    boost::asio::ip::udp::endpoint endpoint() const { return bound; }

    void send_to(const boost::asio::ip::udp::endpoint& to, const Bytes& bytes) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(to.port());
        ::inet_pton(AF_INET, to.address().to_string().c_str(), &addr.sin_addr);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // The next datagram, or nothing within limit.
    std::optional<Bytes> receive(milliseconds limit = milliseconds(2000)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        Bytes datagram(65536);
        const ssize_t got = ::recv(fd, datagram.data(), datagram.size(), 0);
        if (got < 0) return std::nullopt;
        datagram.resize(static_cast<std::size_t>(got));
        return datagram;
    }

private:
    int fd = -1;
    boost::asio::ip::udp::endpoint bound;
};

inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace transport_test

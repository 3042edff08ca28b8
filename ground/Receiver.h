// The downlink socket's receive side: a large kernel receive buffer and
// batched reads, so that the station keeps up with bursts of the program's
// downlink without the kernel dropping datagrams.
//
// Strategy: the event loop waits for the socket to become readable, then
// take_ready() drains it with recvmmsg(MSG_DONTWAIT) in batches of BATCH
// datagrams into buffers allocated once, and hands each datagram to the
// caller as a view into those buffers. A call takes at most a bounded
// number of batches, so timers and signals on the same loop still run in a
// flood. The kernel counts the datagrams it dropped for want of buffer
// room (SO_RXQ_OVFL); the count travels with each batch and is kept here.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ground {

// One datagram as received: a view valid only during the callback.
struct ReceivedDatagram {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    // The datagram was longer than the buffer and was cut to size.
    bool truncated = false;
    sockaddr_in from{};
};

// What setting the receive buffer came to.
struct ReceiveBufferReport {
    int asked = 0;
    // What the kernel reports back (Linux doubles the asked value for its
    // own bookkeeping and caps it at net.core.rmem_max unless forced).
    int granted = 0;
    // SO_RCVBUFFORCE took (needs CAP_NET_ADMIN); otherwise SO_RCVBUF did.
    bool forced = false;
};

class Receiver {
public:
    static constexpr std::size_t BATCH = 64;
    // The largest UDP payload over IPv4.
    static constexpr std::size_t DATAGRAM_MAX = 65507;
    // Batches per take_ready() call: 64 * 16 = 1024 datagrams at most.
    static constexpr std::size_t BATCHES_PER_CALL = 16;
    static constexpr int RECEIVE_BUFFER_BYTES = 64 * 1024 * 1024;

    Receiver();

    // Sets the receive buffer of fd (SO_RCVBUFFORCE, else SO_RCVBUF) and
    // asks the kernel to count its drops. Never fails: the report says
    // what was granted.
    ReceiveBufferReport configure(int fd, int wanted_bytes = RECEIVE_BUFFER_BYTES);

    // Takes the datagrams waiting on fd, without blocking; calls handle for
    // each. Returns how many it took; stops after BATCHES_PER_CALL batches
    // (more_waiting is then set) or when the socket is empty. On a receive
    // error other than "nothing waiting", *error is set and it returns.
    std::size_t take_ready(int fd, const std::function<void(const ReceivedDatagram&)>& handle, bool* more_waiting,
                           std::string* error);

    // Datagrams the kernel dropped on this socket since it was opened.
    uint64_t kernel_drops() const { return drops; }

private:
    std::vector<uint8_t> storage;  // BATCH buffers of DATAGRAM_MAX bytes
    std::vector<iovec> iovecs;
    std::vector<mmsghdr> headers;
    std::vector<sockaddr_in> senders;
    // Room for one SO_RXQ_OVFL control message per datagram.
    std::vector<uint8_t> controls;
    uint64_t drops = 0;
    uint32_t last_drop_counter = 0;

    void reset_headers();
};

}  // namespace ground

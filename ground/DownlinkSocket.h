// The station's UDP socket, waited on through an epoll set of its own so
// that the event loop wakes once per round of taking, not per datagram.
//
// Why: the event loop's reactor keeps every descriptor it knows in its epoll
// set edge-triggered, and a UDP socket signals an edge for every datagram
// that arrives. While the station lets the socket gather between rounds,
// each datagram then woke the loop for nothing: tens of thousands of
// wake-ups a second on a fast downlink. Here the socket sits, one-shot, in
// a private epoll set, and only that set's descriptor is in the loop's:
// armed when the station wants to be told, disarmed by the telling.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace ground {

class DownlinkSocket {
public:
    using WaitHandler = std::function<void(const boost::system::error_code&)>;

    explicit DownlinkSocket(boost::asio::io_context& context);
    ~DownlinkSocket();
    DownlinkSocket(const DownlinkSocket&) = delete;
    DownlinkSocket& operator=(const DownlinkSocket&) = delete;

    // Opens a UDP socket bound to address:port (port 0: one the kernel
    // picks); false with *error otherwise.
    bool open(const std::string& address, uint16_t port, std::string* error);
    int native_handle() const { return socket_fd; }
    // Where the socket is bound (after open).
    sockaddr_in local_endpoint() const;

    // Calls handler once a datagram waits on the socket, at once if one
    // already does; with operation_aborted after cancel(), with the error
    // when the socket cannot be watched. One wait at a time, from the
    // event loop's thread.
    void async_wait_readable(WaitHandler handler);
    void cancel();

    // Sends size bytes to address:port from this socket; false with *error.
    bool send_to(const uint8_t* data, std::size_t size, const std::string& address, uint16_t port,
                 std::string* error);

private:
    int socket_fd = -1;
    // The private epoll set holding socket_fd, one-shot; `watch` is its
    // descriptor in the event loop.
    boost::asio::posix::stream_descriptor watch;

    bool arm();
    // Collects the one-shot's event so that the set is quiet until armed again.
    void collect();
};

}  // namespace ground

// The station's UDP socket and its one-shot readiness wait.
#include "DownlinkSocket.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace ground {

namespace {

bool parse_ipv4(const std::string& address, uint16_t port, sockaddr_in* out) {
    *out = {};
    out->sin_family = AF_INET;
    out->sin_port = htons(port);
    // inet_pton takes dotted decimal only and returns 0 for other text, so a host name is refused
    // here and not looked up.
    return ::inet_pton(AF_INET, address.c_str(), &out->sin_addr) == 1;
}

}  // namespace

DownlinkSocket::DownlinkSocket(boost::asio::io_context& context) : watch(context) {}

DownlinkSocket::~DownlinkSocket() {
    // The private set goes first, which ends a pending wait with operation_aborted, and the socket
    // it watches after it. The error code overload keeps the destructor from throwing.
    boost::system::error_code ignored;
    watch.close(ignored);
    if (socket_fd >= 0) ::close(socket_fd);
}

bool DownlinkSocket::open(const std::string& address, uint16_t port, std::string* error) {
    // what is already a string when the close below runs, so a close that changes errno cannot
    // alter the message. Resetting socket_fd keeps the destructor from closing the same descriptor
    // again.
    const auto fail = [&](const std::string& what) {
        if (error) *error = what;
        if (socket_fd >= 0) ::close(socket_fd);
        socket_fd = -1;
        return false;
    };
    sockaddr_in local{};
    if (!parse_ipv4(address, port, &local)) return fail("not an IPv4 address");
    socket_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_fd < 0) return fail(std::strerror(errno));
    if (::bind(socket_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return fail(std::strerror(errno));
    }
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return fail(std::strerror(errno));
    // Added disarmed: nothing is told until the first wait arms it.
    epoll_event event{};
    event.events = EPOLLONESHOT;
    if (::epoll_ctl(set, EPOLL_CTL_ADD, socket_fd, &event) != 0) {
        // Copied before close, which may overwrite errno.
        const std::string text = std::strerror(errno);
        ::close(set);
        return fail(text);
    }
    boost::system::error_code code;
    // From a successful assign on, watch owns set and closes it; after a failed one it is still
    // ours to close.
    watch.assign(set, code);
    if (code) {
        ::close(set);
        return fail(code.message());
    }
    return true;
}

sockaddr_in DownlinkSocket::local_endpoint() const {
    // The address and port come back in network byte order. After open with port 0 this is how the
    // port the kernel chose is learnt.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&bound), &length);
    return bound;
}

void DownlinkSocket::async_wait_readable(WaitHandler handler) {
    // Armed before the wait is queued, which is safe on the loop's own
    // thread: a signal that comes between waits in the loop's set until
    // the loop next looks, and the wait is queued by then.
    if (!arm()) {
        // Posted and not called directly, so the handler does not run inside async_wait_readable,
        // just as after a normal wait. errno is captured here because it may have changed by the
        // time the handler runs.
        boost::asio::post(watch.get_executor(),
                          [handler = std::move(handler), code = boost::system::error_code(
                                                             errno, boost::system::system_category())] { handler(code); });
        return;
    }
    watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [this, handler = std::move(handler)](const boost::system::error_code& code) {
                         // Collected before the handler, which may start the next wait: collecting
                         // after that could swallow the new event and leave the wait without a
                         // signal.
                         if (!code) collect();
                         handler(code);
                     });
}

void DownlinkSocket::cancel() {
    boost::system::error_code ignored;
    // A pending wait ends with operation_aborted and skips collect. The socket stays armed in the
    // private set; the next wait simply arms it again.
    watch.cancel(ignored);
}

bool DownlinkSocket::arm() {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    // Modifying the entry re-enables it after a one-shot and makes the kernel look at the socket
    // afresh, so a datagram that is already waiting is reported too. On failure errno is left for
    // the caller.
    return ::epoll_ctl(watch.native_handle(), EPOLL_CTL_MOD, socket_fd, &event) == 0;
}

void DownlinkSocket::collect() {
    epoll_event event{};
    // The zero timeout keeps this from blocking the loop, and an interrupted call is repeated.
    // Fetching the event is what disarms the socket; its content is not needed.
    while (::epoll_wait(watch.native_handle(), &event, 1, 0) < 0 && errno == EINTR) {
    }
}

bool DownlinkSocket::send_to(const uint8_t* data, std::size_t size, const std::string& address, uint16_t port,
                             std::string* error) {
    sockaddr_in to{};
    if (!parse_ipv4(address, port, &to)) {
        if (error) *error = "not an IPv4 address";
        return false;
    }
    ssize_t sent;
    do {
        // The socket is non-blocking, so a full send buffer comes back as an error and is
        // reported, not waited out. Only an interrupted call is repeated.
        sent = ::sendto(socket_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace ground

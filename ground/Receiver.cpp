// Batched, non-blocking reads of the downlink socket with a large receive buffer.
#include "Receiver.h"

#include <cerrno>
#include <cstring>

namespace ground {

namespace {

constexpr std::size_t CONTROL_SPACE = CMSG_SPACE(sizeof(uint32_t));

}  // namespace

Receiver::Receiver()
    : storage(BATCH * DATAGRAM_MAX),
      iovecs(BATCH),
      headers(BATCH),
      senders(BATCH),
      controls(BATCH * CONTROL_SPACE) {
    for (std::size_t i = 0; i < BATCH; ++i) {
        iovecs[i].iov_base = storage.data() + i * DATAGRAM_MAX;
        iovecs[i].iov_len = DATAGRAM_MAX;
    }
}

ReceiveBufferReport Receiver::configure(int fd, int wanted_bytes) {
    ReceiveBufferReport report;
    report.asked = wanted_bytes;
    // The forced form passes net.core.rmem_max by; it needs CAP_NET_ADMIN,
    // without which the plain form is capped at rmem_max.
    report.forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted_bytes, sizeof wanted_bytes) == 0;
    if (!report.forced) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted_bytes, sizeof wanted_bytes);
    socklen_t length = sizeof report.granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &report.granted, &length);
    // Without the drop count the station still runs; it cannot then tell
    // kernel drops from packets the program never sent.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    return report;
}

void Receiver::reset_headers() {
    for (std::size_t i = 0; i < BATCH; ++i) {
        msghdr& message = headers[i].msg_hdr;
        message.msg_name = &senders[i];
        message.msg_namelen = sizeof(sockaddr_in);
        message.msg_iov = &iovecs[i];
        message.msg_iovlen = 1;
        message.msg_control = controls.data() + i * CONTROL_SPACE;
        message.msg_controllen = CONTROL_SPACE;
        message.msg_flags = 0;
        headers[i].msg_len = 0;
    }
}

std::size_t Receiver::take_ready(int fd, const std::function<void(const ReceivedDatagram&)>& handle,
                                 bool* more_waiting, std::string* error) {
    std::size_t taken = 0;
    if (more_waiting) *more_waiting = false;
    for (std::size_t batch = 0; batch < BATCHES_PER_CALL; ++batch) {
        reset_headers();
        const int received = ::recvmmsg(fd, headers.data(), static_cast<unsigned>(BATCH), MSG_DONTWAIT, nullptr);
        if (received < 0) {
            // Nothing (more) waiting: the normal end of a drain.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return taken;
            // Interrupted by a signal: whatever is waiting is taken on the next readiness.
            if (errno == EINTR) {
                if (more_waiting) *more_waiting = true;
                return taken;
            }
            if (error) *error = std::string("receive: ") + std::strerror(errno);
            return taken;
        }
        for (int i = 0; i < received; ++i) {
            const msghdr& message = headers[i].msg_hdr;
            for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
                 control = CMSG_NXTHDR(const_cast<msghdr*>(&message), control)) {
                if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SO_RXQ_OVFL) {
                    uint32_t count = 0;
                    std::memcpy(&count, CMSG_DATA(control), sizeof count);
                    // The kernel's counter is cumulative and 32-bit; the difference survives its wrap.
                    drops += static_cast<uint32_t>(count - last_drop_counter);
                    last_drop_counter = count;
                }
            }
            ReceivedDatagram datagram;
            datagram.data = static_cast<const uint8_t*>(iovecs[i].iov_base);
            datagram.size = headers[i].msg_len;
            datagram.truncated = (message.msg_flags & MSG_TRUNC) != 0;
            datagram.from = senders[i];
            handle(datagram);
        }
        taken += static_cast<std::size_t>(received);
        // A short batch means the socket is empty.
        if (static_cast<std::size_t>(received) < BATCH) return taken;
    }
    if (more_waiting) *more_waiting = true;
    return taken;
}

}  // namespace ground

// The transport's own read paths against peers that answer with fuzzed
// bytes: the bridge's TCP stream (write-pointer and block replies of a
// ring-buffer readout, CdTe and CMOS byte orders), the housekeeping board's
// TCP replies, the Timepix serial line and ground datagrams on the UDP
// socket. Real loopback sockets and a pseudo-terminal, as in the transport
// tests, with short read limits so that a reply that never comes costs
// milliseconds.
//
// Input: one selector byte (which path), then the replies, each a length
// and its bytes; the peers hand them out one per request, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <termios.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <vector>

#include "FuzzSupport.h"
#include "support/TransportRig.h"

using namespace transport_test;

namespace {

constexpr uint32_t READ_LIMIT_MS = 3;

struct Replies {
    std::mutex guard;
    std::deque<Bytes> bridge;
    std::deque<Bytes> housekeeping;

    static Bytes next(std::deque<Bytes>& queue) {
        if (queue.empty()) return {};
        Bytes reply = std::move(queue.front());
        queue.pop_front();
        return reply;
    }
};

Replies& replies() {
    static Replies* r = new Replies();
    return *r;
}

TransportRig& rig() {
    static TransportRig* made = [] {
        auto* r = new TransportRig();
        r->add_framing(CDTE, RING_BUFFER_TYPE_OPTIONS::PC);
        r->add_framing(CMOS, RING_BUFFER_TYPE_OPTIONS::PC);
        // Each request frame is answered with the next queued reply.
        r->bridge.start([](PeerConnection& peer) {
            for (;;) {
                Bytes frame;
                if (!peer.read_frame(frame, std::chrono::hours(24))) {
                    if (peer.told_to_stop()) return;
                    continue;
                }
                Bytes reply;
                {
                    std::lock_guard<std::mutex> lock(replies().guard);
                    reply = Replies::next(replies().bridge);
                }
                if (!reply.empty()) peer.send(reply);
            }
        });
        // The board's packets carry no length: each read of two bytes is taken as one.
        r->housekeeping.start([](PeerConnection& peer) {
            for (;;) {
                Bytes packet;
                if (!peer.read_exact(2, packet, std::chrono::hours(24))) {
                    if (peer.told_to_stop()) return;
                    continue;
                }
                Bytes reply;
                {
                    std::lock_guard<std::mutex> lock(replies().guard);
                    reply = Replies::next(replies().housekeeping);
                }
                if (!reply.empty()) peer.send(reply);
            }
        });
        for (uint8_t code : {CDTE, CMOS, HOUSEKEEPING, TIMEPIX, UPLINK}) r->manager(code, 1, READ_LIMIT_MS);
        return r;
    }();
    return *made;
}

// Bytes the peers sent that no read took: read off, so that one input
// cannot leave anything for the next.
void drain(TransportRig& r) {
    std::vector<uint8_t> scrap(65536);
    boost::system::error_code ignored;
    for (auto* socket : {&r.machine->spw_socket, &r.machine->housekeeping_socket}) {
        while (socket->available(ignored) > 0) socket->read_some(boost::asio::buffer(scrap), ignored);
    }
    while (r.machine->udp_socket.available(ignored) > 0) {
        r.machine->udp_socket.receive(boost::asio::buffer(scrap), 0, ignored);
    }
    // Both directions of the serial line, so that neither end's buffer fills.
    ::tcflush(r.machine->local_serial_port.native_handle(), TCIOFLUSH);
    r.timepix_tty.read(65536, std::chrono::milliseconds(1));
    for (auto& framer : r.framers) framer->clear_frame();
    r.drain_downlink();
    for (auto& [system, queue] : *r.uplink) {
        UplinkBufferElement element;
        while (queue.try_dequeue(element)) {
        }
    }
}

const Command& pick(TransportRig& r, uint8_t system, uint8_t which) {
    const auto& table = r.deck->commands.at(system);
    auto command = table.begin();
    std::advance(command, which % table.size());
    return command->second;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_streams();
    rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    TransportRig& r = rig();
    FuzzedDataProvider input(data, size);
    const uint8_t selector = input.ConsumeIntegral<uint8_t>();
    const uint8_t which = input.ConsumeIntegral<uint8_t>();
    std::vector<Bytes> parts;
    while (input.remaining_bytes() > 0 && parts.size() < 8) {
        parts.push_back(input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 2048)));
    }
    try {
        switch (selector % 5) {
            case 0:
            case 1: {
                {
                    std::lock_guard<std::mutex> lock(replies().guard);
                    replies().bridge.assign(parts.begin(), parts.end());
                }
                const uint8_t code = selector % 5 == 0 ? CDTE : CMOS;
                (void)r.machine->sync_remote_buffer_transaction(r.manager(code, 1, READ_LIMIT_MS),
                                                                RING_BUFFER_TYPE_OPTIONS::PC, which);
                break;
            }
            case 2: {
                {
                    std::lock_guard<std::mutex> lock(replies().guard);
                    replies().housekeeping.assign(parts.begin(), parts.end());
                }
                (void)r.machine->sync_send_command_to_system(r.manager(HOUSEKEEPING, 1, READ_LIMIT_MS),
                                                             pick(r, HOUSEKEEPING, which));
                break;
            }
            case 3: {
                // Within what a pseudo-terminal holds, so that the write cannot block.
                Bytes waiting;
                for (const Bytes& part : parts) waiting.insert(waiting.end(), part.begin(), part.end());
                waiting.resize(std::min<std::size_t>(waiting.size(), 1024));
                r.timepix_tty.write(waiting);
                (void)r.machine->sync_send_command_to_system(r.manager(TIMEPIX, 1, READ_LIMIT_MS),
                                                             pick(r, TIMEPIX, which));
                break;
            }
            case 4: {
                for (const Bytes& part : parts) r.ground.send_to(r.machine_udp(), part);
                r.machine->sync_udp_receive_to_uplink_buffer(r.manager(UPLINK, 1, READ_LIMIT_MS));
                break;
            }
        }
    } catch (const boost::system::system_error&) {
        // A failed send propagates by design; any other exception is a fault.
    }
    {
        std::lock_guard<std::mutex> lock(replies().guard);
        replies().bridge.clear();
        replies().housekeeping.clear();
    }
    drain(r);
    return 0;
}

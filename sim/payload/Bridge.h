// The SpaceWire-to-Ethernet bridge: a TCP server that reads bridge frames,
// takes the target path address off the front of each SpaceWire packet,
// hands the packet to the RMAP target configured with that path and
// logical address, and sends the target's reply back in a bridge frame.
// The reply address is taken to be consumed on the way back, so replies
// start at the initiator logical address.
#pragma once

#include <memory>
#include <vector>

#include "RmapTarget.h"
#include "TcpServer.h"

namespace sim {

class BridgeSession;

class Bridge {
public:
    Bridge(boost::asio::io_context& io, SimContext& context, std::vector<RmapTarget*> targets)
        : server(io, context, "bridge"), targets(std::move(targets)) {}

    bool open(const std::string& address, uint16_t port, std::string* error);
    // Stops listening and closes every connection.
    void close();

    // A packet longer than this is taken as a garbled length: the stream
    // has lost its framing and the connection is closed.
    static constexpr uint64_t MAX_PACKET = 16u << 20;

    struct Answer {
        std::vector<uint8_t> frame;  // bridge frame to send, empty for none
        int delay_ms = 0;
    };
    // Routes and answers one SpaceWire packet, writing the transcript.
    Answer process(const std::vector<uint8_t>& packet, double t_ms);

    // The target whose path leads the packet and whose logical address
    // follows it; with none of the latter, the first with the path, so that
    // it answers the bad logical address itself.
    RmapTarget* route(const std::vector<uint8_t>& packet) const;

    TcpServer server;

private:
    std::vector<RmapTarget*> targets;
    std::vector<std::weak_ptr<BridgeSession>> sessions;
};

}  // namespace sim

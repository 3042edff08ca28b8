// The simulated bridge: its frames in and out, routing to the targets, and its reply faults.
#include "Bridge.h"

#include <algorithm>
#include <array>

#include <spdlog/fmt/ranges.h>

namespace sim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Two hex digits a byte, separated by spaces: the bytes 3 and 254 give "03 fe".
std::string hex(const std::vector<uint8_t>& bytes) {
    return fmt::format("{:02x}", fmt::join(bytes, " "));
}
}  // namespace

// One connection: header, body, answer, and again, one packet at a time.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
public:
    BridgeSession(Bridge& bridge, tcp::socket socket)
        : bridge(bridge), socket(std::move(socket)), timer(bridge.server.io),
          faults(bridge.server.context.faults("bridge", "bridge")) {}

    void start() { read_header(); }
    // Cancelling the timer keeps a delayed answer from being sent on a socket that end() is about
    // to close.
    void close() {
        timer.cancel();
        end("simulator stopping");
    }

private:
    Bridge& bridge;
    tcp::socket socket;
    asio::steady_timer timer;
    FaultState& faults;
    std::array<uint8_t, rmap::BRIDGE_HEADER_SIZE> header{};
    std::vector<uint8_t> body;
    // Counts every packet processed on this connection, including those that got no answer, and is
    // what close_after is measured against.
    int packets = 0;

    void read_header() {
        // The bridge keeps only a weak pointer, so the handler's copy of self is what keeps the
        // session alive while an operation is pending. Once no handler holds one, the session is
        // destroyed.
        auto self = shared_from_this();
        asio::async_read(socket, asio::buffer(header), [self](const boost::system::error_code& ec, std::size_t) {
            if (ec) return self->end("peer closed: " + ec.message());
            self->on_header();
        });
    }

    void on_header() {
        const rmap::BridgeHeader decoded = rmap::decode_bridge_header(header.data());
        // A wrong marker is only recorded, and the length that follows is still used. A length
        // beyond MAX_PACKET ends the connection, since the start of the next header can no longer
        // be found.
        if (!decoded.marker_ok) malformed("bridge header does not start with four zero bytes");
        if (decoded.length > Bridge::MAX_PACKET) {
            malformed("bridge length " + std::to_string(decoded.length) + " is beyond any packet");
            return end("framing lost");
        }
        body.assign(decoded.length, 0);
        auto self = shared_from_this();
        asio::async_read(socket, asio::buffer(body), [self](const boost::system::error_code& ec, std::size_t) {
            if (ec) return self->end("peer closed inside a packet: " + ec.message());
            self->on_body();
        });
    }

    void on_body() {
        // Taken before processing, so the transcript carries the time the whole packet had
        // arrived, not the time of its possibly delayed answer.
        const double t_ms = bridge.server.context.transcript.now_ms();
        Bridge::Answer answer = bridge.process(body, t_ms);
        ++packets;
        if (answer.frame.empty()) return after_answer();
        // The write only refers to the bytes, so the frame is shared with the handlers and stays
        // in place until the last of them has run.
        auto frame = std::make_shared<std::vector<uint8_t>>(std::move(answer.frame));
        auto self = shared_from_this();
        auto send = [self, frame] {
            asio::async_write(self->socket, asio::buffer(*frame),
                              [self, frame](const boost::system::error_code& ec, std::size_t) {
                                  if (ec) return self->end("send failed: " + ec.message());
                                  self->after_answer();
                              });
        };
        if (answer.delay_ms <= 0) return send();
        // The next header is read only after the answer is sent, so a delay also holds up the
        // packets behind it on this connection.
        timer.expires_after(std::chrono::milliseconds(answer.delay_ms));
        timer.async_wait([send](const boost::system::error_code& ec) {
            if (!ec) send();
        });
    }

    void after_answer() {
        // Unset or zero means no limit. With close_after 3, the third packet is answered first and
        // then the connection ends; may_close is asked only once the count is reached.
        const int limit = faults.spec.close_after.value_or(0);
        if (limit > 0 && packets >= limit && bridge.server.may_close(faults.spec)) {
            bridge.server.context.record_faults("bridge", "bridge",
                                                {"close after " + std::to_string(limit) + " packets"});
            // The port stops listening first, so that no peer reconnects
            // in between.
            bridge.server.closed_by_fault(faults.spec);
            return end("closed by fault");
        }
        read_header();
    }

    void malformed(const std::string& detail) {
        TranscriptEvent event;
        event.device = "bridge";
        event.system = "bridge";
        event.event = "malformed";
        event.detail = detail;
        bridge.server.context.transcript.write(event);
    }

    void end(const std::string& detail) {
        // Closing the socket makes a pending read or write fail, and its handler calls end()
        // again. This check makes that second call do nothing, so a connection gets one disconnect
        // record, with the first reason.
        if (!socket.is_open()) return;
        bridge.server.record_connection("disconnect", socket, detail);
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

bool Bridge::open(const std::string& address, uint16_t port, std::string* error) {
    const FaultSpec spec = server.context.plan.resolve("bridge", "bridge");
    // Absent at start: bound, not listened on, until back_after_s.
    const bool absent = spec.gone_after_s && *spec.gone_after_s <= 0 && spec.back_after_s;
    if (!server.open(address, port, spec.refuse.value_or(false) || absent, error)) return false;
    if (absent) server.listen_after(*spec.back_after_s);
    server.start([this](tcp::socket socket) {
        auto session = std::make_shared<BridgeSession>(*this, std::move(socket));
        sessions.push_back(session);
        session->start();
    });
    return true;
}

void Bridge::close() {
    // Closed before the sessions are walked, so that no new connection joins the list meanwhile.
    server.close();
    for (const auto& weak : sessions) {
        if (auto session = weak.lock()) session->close();
    }
    sessions.clear();
}

// The packet must be longer than the path, so a byte is left to compare with the logical address.
// For paths {3} and {3, 5} and a packet starting 3 5 254, a target at {3, 5} with logical address
// 254 is returned at once. If neither target's logical address matches, the longer path {3, 5}
// wins; among equal lengths, the first listed does.
RmapTarget* Bridge::route(const std::vector<uint8_t>& packet) const {
    RmapTarget* by_path = nullptr;
    for (RmapTarget* target : targets) {
        const auto& path = target->path;
        if (packet.size() <= path.size() || !std::equal(path.begin(), path.end(), packet.begin())) continue;
        if (packet[path.size()] == target->logical_address) return target;
        if (!by_path || path.size() > by_path->path.size()) by_path = target;
    }
    return by_path;
}

Bridge::Answer Bridge::process(const std::vector<uint8_t>& packet, double t_ms) {
    SimContext& context = server.context;
    TranscriptEvent event;
    event.device = "bridge";
    RmapTarget* target = route(packet);
    if (!target) {
        event.system = "bridge";
        event.event = "malformed";
        event.detail = "no target for packet " + hex(std::vector<uint8_t>(packet.begin(),
                                                     packet.begin() + std::min<std::size_t>(packet.size(), 8)));
        context.transcript.write(event, t_ms);
        return {};
    }
    event.system = target->name;
    // Counted before the packet is handled, so packets the target discards count too.
    context.count(target->name);
    FaultState& faults = context.faults("bridge", target->name);
    const std::vector<uint8_t> rmap_packet(packet.begin() + target->path.size(), packet.end());
    // Byte 2 of an RMAP packet, after the logical address and the protocol identifier, is the
    // instruction. Only a write that asks for a reply takes the next forced status, so reads and
    // unacknowledged writes don't use up the sequence.
    const bool write =
        rmap_packet.size() > 2 && (rmap_packet[2] & rmap::INSTR_WRITE) && (rmap_packet[2] & rmap::INSTR_REPLY);
    const std::optional<uint8_t> forced = write ? faults.next_write_status() : std::nullopt;
    RmapTarget::Outcome outcome = target->handle(rmap_packet, forced);
    // A discarded packet gets no reply, and the empty answer makes the session go straight on to
    // the next header.
    if (outcome.discard != rmap::DISCARD::NONE) {
        event.event = "malformed";
        event.detail = rmap::discard_text(outcome.discard);
        context.transcript.write(event, t_ms);
        return {};
    }
    const rmap::Command& c = outcome.command;
    event.event = c.is_write() ? "rmap_write" : "rmap_read";
    event.code = outcome.code;
    event.address = c.address;
    event.length = c.data_length;
    event.extra["instruction"] = c.instruction;
    if (outcome.status != rmap::STATUS_OK) event.detail = "answered with status " + std::to_string(outcome.status);
    Answer answer;
    ReplyShape shape;
    if (!outcome.reply.empty()) {
        answer.frame = rmap::bridge_frame(outcome.reply);
        // Faults are worked out on the complete bridge frame, header included, not on the bare
        // RMAP reply.
        shape = faults.shape(answer.frame);
        if (shape.drop) answer.frame.clear();
        answer.delay_ms = shape.delay_ms;
        // A dropped reply leaves the status unset and the reply length 0, so the transcript shows
        // what the peer really got.
        if (!shape.drop) event.status = outcome.status;
        event.reply_length = answer.frame.size();
    }
    context.transcript.write(event, t_ms);
    // Listed as a fault only when the target did answer with the forced status; if it found
    // another error first, that status stands and no forced one is claimed. It goes ahead of the
    // faults applied to the reply.
    if (forced && outcome.status == *forced && c.wants_reply()) {
        shape.applied.insert(shape.applied.begin(), "write answered with status " + std::to_string(*forced));
    }
    context.record_faults("bridge", target->name, shape.applied);
    return answer;
}

}  // namespace sim

// The simulated housekeeping board: its TCP sessions and the answers to the table packets read on them.
#include "Housekeeping.h"

namespace sim {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts connections for the board and answers each through a chain of asynchronous reads. Every
// accepted socket becomes a Session; its read handler passes the bytes to the one shared device,
// queues the answers and starts the next read. A session finishes through end, after a read error,
// a failed send or the close_after fault. Handlers keep references to their session, so it stays
// in the list after its socket is closed.
bool Housekeeping::open(const std::string& address, uint16_t port, std::string* error) {
    const FaultSpec spec = server.context.plan.resolve("housekeeping", "housekeeping");
    // Absent at start: bound, not listened on, until back_after_s.
    const bool absent = spec.gone_after_s && *spec.gone_after_s <= 0 && spec.back_after_s;
    if (!server.open(address, port, spec.refuse.value_or(false) || absent, error)) return false;
    if (absent) server.listen_after(*spec.back_after_s);
    server.start([this](tcp::socket socket) {
        sessions.push_back(std::make_unique<Session>(std::move(socket), server.io));
        Session& session = *sessions.back();
        // The device counts packets over all connections, so close_after is measured from this
        // mark: a session that starts at 12 with a limit of 10 is closed once the count reaches
        // 22.
        session.packets_at_start = device.packets;
        session.answers.on_error = [this, &session](const boost::system::error_code& ec) {
            end(session, "send failed: " + ec.message());
        };
        read(session);
    });
    return true;
}

void Housekeeping::close() {
    server.close();
    for (auto& session : sessions) {
        boost::system::error_code ignored;
        // Answers still waiting are given up before the socket they would be sent on is closed.
        session->answers.cancel();
        session->socket.close(ignored);
    }
}

void Housekeeping::read(Session& session) {
    session.socket.async_read_some(asio::buffer(session.buffer), [this, &session](const boost::system::error_code& ec,
                                                                                  std::size_t n) {
        if (ec) return end(session, "peer closed: " + ec.message());
        for (auto& answer : device.receive(session.buffer.data(), n)) {
            session.answers.push(std::move(answer.bytes), answer.delay_ms);
        }
        const FaultSpec& spec = device.context->faults("housekeeping", "housekeeping").spec;
        const int limit = spec.close_after.value_or(0);
        if (limit > 0 && device.packets - session.packets_at_start >= static_cast<std::size_t>(limit) &&
            server.may_close(spec)) {
            // Let the answers already due go out first.
            session.answers.push({}, 0, [this, &session, limit, &spec] {
                device.context->record_faults("housekeeping", "housekeeping",
                                              {"close after " + std::to_string(limit) + " packets"});
                server.closed_by_fault(spec);
                end(session, "closed by fault");
            });
            // Leaving without another read means this session takes no more packets while its
            // queued answers go out.
            return;
        }
        read(session);
    });
}

void Housekeeping::end(Session& session, const std::string& detail) {
    // A failed read and a failed send can both report the same session, and this keeps the
    // disconnect from being recorded twice.
    if (!session.socket.is_open()) return;
    server.record_connection("disconnect", session.socket, detail);
    boost::system::error_code ignored;
    session.socket.shutdown(tcp::socket::shutdown_both, ignored);
    session.socket.close(ignored);
}

}  // namespace sim

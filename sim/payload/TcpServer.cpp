// The simulated devices' listening socket and its connection faults: refusing, closing, listening again.
#include "TcpServer.h"

#include <cstdio>

namespace sim {

namespace {
// "4.5" for an outage of 4.5 s.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}
}  // namespace

namespace asio = boost::asio;
using asio::ip::tcp;

// Each step runs only while ec is clear, so the final message reports the first failure. The
// address must be numeric IPv4; a host name or an IPv6 address is refused.
bool TcpServer::open(const std::string& address, uint16_t port, bool refuse, std::string* error) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) {
        if (error) *error = device + ": bad address '" + address + "'";
        return false;
    }
    const tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), ec);
    // This has to come before bind to have an effect: it lets the port be bound while old
    // connections on it are still in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec && !refuse) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        if (error) *error = device + ": cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
        return false;
    }
    // start() reads this flag: a refusing port does not accept yet, and listen_after() sets the
    // flag once it listens.
    listening = !refuse;
    bound = endpoint;
    return true;
}

// With outages at 2 the answer is yes after 0 or 1 closes and no from the second on.
bool TcpServer::may_close(const FaultSpec& spec) const { return !spec.outages || fault_closes < *spec.outages; }

// The close is counted even when no outage follows, because may_close() compares this count with
// the plan's limit.
void TcpServer::closed_by_fault(const FaultSpec& spec) {
    ++fault_closes;
    if (!spec.back_after_s || stopped) return;
    const double seconds = *spec.back_after_s;
    boost::system::error_code ignored;
    // Closing aborts the pending accept, which ends the accept loop, so the timer handler has to
    // start the loop again once the port listens.
    acceptor.close(ignored);
    record("outage", "not accepting connections for " + seconds_text(seconds) + " s");
    // The time is cut to whole milliseconds, so 0.0015 s waits 1 ms. Setting it also cancels a
    // wait still pending, so another close during an outage starts the period afresh.
    outage_timer.expires_after(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)));
    outage_timer.async_wait([this](const boost::system::error_code& ec) {
        // Testing ec alone is not enough: a timer that had already expired when close() cancelled
        // it still calls back without an error.
        if (ec || stopped) return;
        if (listen_again()) {
            record("restored", "accepting connections again");
            accept_next();
        } else {
            record("malformed", "cannot listen again on " + bound.address().to_string() + ":" +
                                    std::to_string(bound.port()));
        }
    });
}

void TcpServer::listen_after(double seconds) {
    record("outage", "not accepting connections for " + seconds_text(seconds) + " s");
    outage_timer.expires_after(std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0)));
    outage_timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopped) return;
        boost::system::error_code error;
        // The socket has stayed open and bound since open(), so listening suffices here, while
        // listen_again() must rebuild a closed one.
        acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (error) return record("malformed", "cannot listen: " + error.message());
        listening = true;
        record("restored", "accepting connections again");
        accept_next();
    });
}

bool TcpServer::listen_again() {
    boost::system::error_code ec;
    acceptor.open(bound.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(bound, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
}

void TcpServer::record(const std::string& event, const std::string& detail) {
    TranscriptEvent line;
    line.device = device;
    line.system = device;
    line.event = event;
    line.detail = detail;
    context.transcript.write(line);
}

void TcpServer::start(OnAccept handler) {
    on_accept = std::move(handler);
    if (listening) accept_next();
}

void TcpServer::close() {
    stopped = true;
    outage_timer.cancel();
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

// Asks the socket itself, so the result is 0 while the acceptor is closed, as during an outage
// from closed_by_fault().
uint16_t TcpServer::port() const {
    boost::system::error_code ec;
    const auto endpoint = acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void TcpServer::accept_next() {
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        // Closing the acceptor at stop ends the loop; other errors (a peer
        // that reset before being accepted) only lose that one connection.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            // The line is written before the move, since the moved-from socket no longer knows its
            // peer.
            record_connection("connect", socket);
            on_accept(std::move(socket));
        }
        accept_next();
    });
}

void TcpServer::record_connection(const std::string& event, const tcp::socket& socket, const std::string& detail) {
    TranscriptEvent line;
    line.device = device;
    line.system = device;
    line.event = event;
    line.detail = detail;
    // A peer that is already gone makes this lookup fail; the line is then written without "peer"
    // instead of throwing.
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (!ec) line.extra["peer"] = peer.address().to_string() + ":" + std::to_string(peer.port());
    context.transcript.write(line);
}

}  // namespace sim

// The listening half shared by the bridge and the housekeeping board, and
// the connection-level faults: refusing connections (the port is bound but
// not listened on, so a connect is answered with a reset), closing a
// connection after a number of packets, and an outage that ends: after such
// a close the port refuses connections for back_after_s, then listens again.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "SimContext.h"

namespace sim {

class TcpServer {
public:
    using OnAccept = std::function<void(boost::asio::ip::tcp::socket)>;

    TcpServer(boost::asio::io_context& io, SimContext& context, std::string device)
        : io(io), context(context), device(std::move(device)), acceptor(io), outage_timer(io) {}

    // Binds (and, unless refusing, listens on) address:port. False with the
    // reason in *error when the address is unusable or the port taken.
    bool open(const std::string& address, uint16_t port, bool refuse, std::string* error);
    void start(OnAccept on_accept);
    void close();
    // The bound port (the one picked when 0 was asked for).
    uint16_t port() const;

    void record_connection(const std::string& event, const boost::asio::ip::tcp::socket& socket,
                           const std::string& detail = "");

    // Whether close_after may close one more connection (the plan's
    // `outages` counts them; without it, every connection).
    bool may_close(const FaultSpec& spec) const;
    // A connection was closed by close_after: with back_after_s the port
    // refuses connections that long ("outage", then "restored" in the
    // transcript).
    void closed_by_fault(const FaultSpec& spec);
    // For a port opened refusing: listen from `seconds` after now on (an
    // "outage" line now, "restored" then).
    void listen_after(double seconds);

    boost::asio::io_context& io;
    SimContext& context;
    std::string device;

private:
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer outage_timer;
    boost::asio::ip::tcp::endpoint bound;
    bool listening = false;
    bool stopped = false;
    int fault_closes = 0;
    bool listen_again();
    void record(const std::string& event, const std::string& detail);
    OnAccept on_accept;
    void accept_next();
};

}  // namespace sim

// The housekeeping board: a TCP server whose connections carry raw table
// packets one after another, each read answered with the table's reply
// length of values.
#pragma once

#include <list>
#include <memory>

#include "AnswerQueue.h"
#include "RawDevice.h"
#include "TcpServer.h"

namespace sim {

class Housekeeping {
public:
    Housekeeping(boost::asio::io_context& io, SimContext& context) : server(io, context, "housekeeping") {
        device.device = "housekeeping";
        device.system = "housekeeping";
        device.event = "hk_command";
        device.context = &context;
    }

    bool open(const std::string& address, uint16_t port, std::string* error);
    void close();

    TcpServer server;
    RawDevice device;

    struct Session {
        Session(boost::asio::ip::tcp::socket socket, boost::asio::io_context& io)
            : socket(std::move(socket)), answers(this->socket, io) {}
        boost::asio::ip::tcp::socket socket;
        AnswerQueue<boost::asio::ip::tcp::socket> answers;
        std::array<uint8_t, 4096> buffer{};
        std::size_t packets_at_start = 0;
        bool closing = false;
    };

private:
    // Sessions live until the simulator stops, so that no handler outlives
    // the session it works for.
    std::list<std::unique_ptr<Session>> sessions;
    void read(Session& session);
    void end(Session& session, const std::string& detail);
};

}  // namespace sim

// The two serial lines, each a pseudo-terminal whose slave is reached
// through a symbolic link at the configured tty_path: the Timepix detector,
// which answers its table, and the uplink line, which the program opens and
// never uses. The simulator keeps the slave open itself, so the master
// stays usable while the program closes and reopens the line.
#pragma once

#include <array>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "AnswerQueue.h"
#include "RawDevice.h"

namespace sim {

class Pty {
public:
    explicit Pty(boost::asio::io_context& io) : master(io) {}
    ~Pty() { close(); }

    // Opens the pair in raw mode and links link_path (parent directories
    // made) to the slave; an existing link there is replaced, anything else
    // is an error.
    bool open(const std::string& link_path, std::string* error);
    // Removes the link and closes both ends.
    void close();

    boost::asio::posix::stream_descriptor master;
    std::string link_path;
    std::string slave_name;

private:
    int slave_fd = -1;
};

class SerialDevice {
public:
    SerialDevice(boost::asio::io_context& io, SimContext& context, std::string name, bool answers_table)
        : pty(io), answers(pty.master, io), answers_table(answers_table) {
        device.device = name;
        device.system = name;
        device.event = "tpx_command";
        device.context = &context;
    }

    bool open(const std::string& link_path, std::string* error);
    void close();

    Pty pty;
    RawDevice device;

private:
    AnswerQueue<boost::asio::posix::stream_descriptor> answers;
    bool answers_table;
    std::array<uint8_t, 4096> buffer{};
    void read();
};

}  // namespace sim

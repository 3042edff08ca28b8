// The two serial lines, each a pseudo-terminal whose slave is reached
// through a symbolic link at the configured tty_path: the Timepix detector,
// which answers its table, and the uplink line, which the program opens and
// never uses. The simulator keeps the slave open itself, so the master
// stays usable while the program closes and reopens the line. An outage
// removes the link and closes both ends (the program's open line fails),
// and may make a new pty at the same link later.
#pragma once

#include <array>
#include <memory>
#include <optional>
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
        : pty(io), answers(pty.master, io), answers_table(answers_table), outage_timer(io) {
        device.device = name;
        device.system = name;
        device.event = "tpx_command";
        device.context = &context;
    }

    bool open(const std::string& link_path, std::string* error);
    void close();
    // The device goes gone_after_s after now (0: it is absent from the
    // start and open is not needed) and, with back_after_s, comes back
    // that long after it went, at link_path.
    void plan_outage(const std::string& link_path, double gone_after_s, std::optional<double> back_after_s);

    Pty pty;
    RawDevice device;

private:
    AnswerQueue<boost::asio::posix::stream_descriptor> answers;
    bool answers_table;
    std::array<uint8_t, 4096> buffer{};
    boost::asio::steady_timer outage_timer;
    bool stopped = false;
    void read();
    void go(const std::string& link_path, std::optional<double> back_after_s);
    void come_back(const std::string& link_path);
    void record(const std::string& event, const std::string& detail);
};

}  // namespace sim

// The simulated serial lines: pseudo-terminals behind their configured links, and their planned outages.
#include "SerialDevices.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace sim {

namespace {
// "4.5" for an outage of 4.5 s.
std::string seconds_text(double seconds) {
    // Presents each serial line as a pseudo-terminal behind a symbolic link. SerialDevice::open()
    // starts a read that renews itself, and received bytes go to the RawDevice, whose answers are
    // queued with their delays. An outage passes from plan_outage() to go() to come_back() on one
    // shared timer, closing the pty and later opening a new one. The handlers capture this, so the
    // object must outlive them.
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}
}  // namespace

namespace fs = std::filesystem;

bool Pty::open(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "pty for " + path + ": " + why;
        close();
        return false;
    };
    int master_fd = -1;
    char name[256] = {0};
    if (openpty(&master_fd, &slave_fd, name, nullptr, nullptr) != 0) return fail(std::strerror(errno));
    slave_name = name;
    termios raw{};
    if (tcgetattr(slave_fd, &raw) == 0) {
        // A terminal's default settings would echo input, hold it until a newline and translate
        // some characters, which would corrupt binary packets.
        cfmakeraw(&raw);
        tcsetattr(slave_fd, TCSANOW, &raw);
    }
    master.assign(master_fd);
    std::error_code ec;
    const fs::path link(path);
    if (link.has_parent_path()) fs::create_directories(link.parent_path(), ec);
    // symlink_status() does not follow the link, so a dangling one is found as well. Anything
    // other than a link is left alone and makes create_symlink() fail.
    if (fs::is_symlink(fs::symlink_status(link, ec))) fs::remove(link, ec);
    fs::create_symlink(slave_name, link, ec);
    if (ec) return fail("cannot link to " + slave_name + ": " + ec.message());
    // Set only once the link exists, so that close() after a failure does not remove something
    // this object did not create.
    link_path = path;
    return true;
}

void Pty::close() {
    if (!link_path.empty()) {
        std::error_code ignored;
        fs::remove(link_path, ignored);
        link_path.clear();
    }
    boost::system::error_code ignored;
    if (master.is_open()) master.close(ignored);
    if (slave_fd >= 0) {
        ::close(slave_fd);
        // Makes a second close() harmless; the old number may by then belong to another
        // descriptor.
        slave_fd = -1;
    }
}

bool SerialDevice::open(const std::string& link_path, std::string* error) {
    if (!pty.open(link_path, error)) return false;
    answers.on_error = [this](const boost::system::error_code& ec) {
        TranscriptEvent line;
        line.device = device.device;
        line.system = device.system;
        line.event = "malformed";
        line.detail = "cannot answer: " + ec.message();
        device.context->transcript.write(line);
    };
    read();
    return true;
}

void SerialDevice::close() {
    // Set before the timer is cancelled, because a handler already queued by an expired timer
    // still runs without an error and is stopped only by this flag.
    stopped = true;
    outage_timer.cancel();
    answers.cancel();
    pty.close();
}

namespace {
std::chrono::milliseconds ms_of(double seconds) {
    // Fractions of a millisecond are cut off: 4.5 gives 4500, 0.0005 gives 0.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}
}  // namespace

void SerialDevice::plan_outage(const std::string& link_path, double gone_after_s,
                               std::optional<double> back_after_s) {
    if (gone_after_s <= 0) return go(link_path, back_after_s);
    // Setting a new expiry cancels a wait still pending, so a second plan replaces the first.
    outage_timer.expires_after(ms_of(gone_after_s));
    outage_timer.async_wait([this, link_path, back_after_s](const boost::system::error_code& ec) {
        if (!ec && !stopped) go(link_path, back_after_s);
    });
}

void SerialDevice::go(const std::string& link_path, std::optional<double> back_after_s) {
    // Answers still waiting are cancelled before the descriptor they would be written to is
    // closed.
    answers.cancel();
    pty.close();
    // A link left by an earlier run would make an absent device look present.
    std::error_code ignored;
    if (fs::is_symlink(fs::symlink_status(link_path, ignored))) fs::remove(link_path, ignored);
    record("outage", "pty link " + link_path + " removed" +
                         (back_after_s ? " for " + seconds_text(*back_after_s) + " s" : std::string()));
    // Without a return time no timer is set and the device stays gone.
    if (!back_after_s) return;
    outage_timer.expires_after(ms_of(*back_after_s));
    outage_timer.async_wait([this, link_path](const boost::system::error_code& ec) {
        if (!ec && !stopped) come_back(link_path);
    });
}

void SerialDevice::come_back(const std::string& link_path) {
    std::string error;
    // A failure is logged and not retried, so the device then stays away.
    if (!pty.open(link_path, &error)) return record("malformed", "cannot make the pty again: " + error);
    record("restored", "pty link " + link_path + " to " + pty.slave_name);
    // The earlier chain of reads ended with the old pty, so a new one has to be started.
    read();
}

void SerialDevice::record(const std::string& event, const std::string& detail) {
    TranscriptEvent line;
    line.device = device.device;
    line.system = device.system;
    line.event = event;
    line.detail = detail;
    device.context->transcript.write(line);
}

void SerialDevice::read() {
    // Only one read is outstanding at a time: the handler uses up the shared buffer before it
    // calls read() again.
    pty.master.async_read_some(boost::asio::buffer(buffer), [this](const boost::system::error_code& ec, std::size_t n) {
        // EIO comes when no one holds the slave; we always do, so any error
        // means the pty is being closed.
        if (ec) return;
        if (answers_table) {
            for (auto& answer : device.receive(buffer.data(), n))
                answers.push(std::move(answer.bytes), answer.delay_ms);
        } else {
            TranscriptEvent line;
            line.device = device.device;
            line.system = device.system;
            line.event = "malformed";
            line.detail = std::to_string(n) + " bytes on a line that carries nothing";
            device.context->transcript.write(line);
        }
        read();
    });
}

}  // namespace sim

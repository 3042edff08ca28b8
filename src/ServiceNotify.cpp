// Notification datagrams to the service manager (READY, STATUS, WATCHDOG).
//
// The datagram protocol is a few lines of socket code; written here rather
// than taken from libsystemd so that the flight computer needs no systemd
// development or runtime library for the program, and the cross-build no
// arm64 libsystemd in its sysroot.
#include "ServiceNotify.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "Utilities.h"

namespace service_notify {

namespace {

struct Channel {
    bool opened = false;  // the environment has been looked at
    std::string name;     // NOTIFY_SOCKET as it was then
    int fd = -1;
    sockaddr_un address{};
    socklen_t address_length = 0;
    bool failing = false;  // the last send failed (reported once)
    uint64_t cycles = 0;
};

Channel& channel() {
    static Channel state;
    return state;
}

// Opens the socket for the name NOTIFY_SOCKET gives; an unusable name is
// reported and leaves notification off until the variable changes.
void open_channel(Channel& state, const char* name) {
    if (state.fd >= 0) {
        ::close(state.fd);
        state.fd = -1;
    }
    state.opened = true;
    state.name = name;
    state.address = sockaddr_un{};
    state.failing = false;
    if (name[0] == '\0') {
        return;
    }
    const std::size_t length = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof state.address.sun_path) {
        utilities::error_print(std::string("service notification off: NOTIFY_SOCKET \"") + name +
                               "\" is not a usable socket name\n");
        return;
    }
    state.address.sun_family = AF_UNIX;
    std::memcpy(state.address.sun_path, name, length);
    if (name[0] == '@') {
        state.address.sun_path[0] = '\0';  // abstract namespace: no terminating zero counted
        state.address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    } else {
        state.address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
    }
    state.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (state.fd < 0) {
        utilities::error_print(std::string("service notification off: cannot open a socket: ") +
                               std::strerror(errno) + "\n");
    }
}

}  // namespace

bool send(const std::string& message) {
    Channel& state = channel();
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) {
        name = "";
    }
    if (!state.opened || state.name != name) {
        open_channel(state, name);
    }
    if (state.fd < 0) {
        return false;
    }
    // MSG_DONTWAIT: a manager that does not read must never hold the cycle.
    const ssize_t sent = ::sendto(state.fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&state.address), state.address_length);
    const bool ok = sent == static_cast<ssize_t>(message.size());
    if (!ok && !state.failing) {
        utilities::error_print("service notification to " + state.name +
                               " failed: " + (sent < 0 ? std::strerror(errno) : "message cut") + "\n");
    } else if (ok && state.failing) {
        utilities::debug_print("service notification works again\n");
    }
    state.failing = !ok;
    return ok;
}

std::string startup_message(const std::string& system, std::size_t step, std::size_t steps,
                            std::chrono::milliseconds wait) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(wait).count());
    std::string message = "STATUS=start-up: " + system + " " + std::to_string(step) + " of " +
                          std::to_string(steps) + ", waiting " + seconds + " s";
    if (wait > EXTEND_FOR_WAITS_OVER) {
        const auto extension = std::chrono::duration_cast<std::chrono::microseconds>(wait + EXTEND_MARGIN);
        message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(extension.count());
    }
    return message;
}

void startup_step(const std::string& system, std::size_t step, std::size_t steps, std::chrono::milliseconds wait) {
    send(startup_message(system, step, steps, wait));
}

void ready() { send("READY=1\nSTATUS=cycle 0"); }

void slice_done(std::size_t slice, std::size_t slices, const std::string& links_down) {
    send("WATCHDOG=1");
    if (slices > 0 && slice + 1 == slices) {
        Channel& state = channel();
        ++state.cycles;
        send("STATUS=cycle " + std::to_string(state.cycles) + ", links down: " +
             (links_down.empty() ? std::string("none") : links_down));
        std::cout.flush();
    }
}

void stopping() { send("STOPPING=1"); }

uint64_t cycles_completed() { return channel().cycles; }

}  // namespace service_notify

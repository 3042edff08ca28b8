// The service manager's end of NOTIFY_SOCKET for tests: a bound datagram
// socket, read either now (what is waiting) or by a thread as it comes.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class FakeManager {
public:
    struct Notification {
        double t_ms;  // since the time given to listen()
        std::string text;
    };

    // path: a file name, or "@name" for the abstract namespace.
    explicit FakeManager(const std::string& path) : path(path) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.data(), path.size());
        auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        if (path[0] == '@') {
            address.sun_path[0] = '\0';
        } else {
            ++length;
        }
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~FakeManager() {
        stop = true;
        if (reader.joinable()) reader.join();
        ::close(fd);
    }
    FakeManager(const FakeManager&) = delete;
    FakeManager& operator=(const FakeManager&) = delete;

    // Every datagram waiting now (after the sends, they are all queued).
    std::vector<std::string> received() {
        std::vector<std::string> messages;
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, 100) == 1) {
            char text[512];
            const ssize_t n = ::recv(fd, text, sizeof text, 0);
            if (n < 0) break;
            messages.emplace_back(text, static_cast<std::size_t>(n));
        }
        return messages;
    }

    // From now on a thread reads every datagram as it arrives, with its time
    // since `start`; heard() gives them.
    void listen(std::chrono::steady_clock::time_point start) {
        reader = std::thread([this, start] {
            while (!stop) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 100) != 1) continue;
                char text[512];
                const ssize_t n = ::recv(fd, text, sizeof text, 0);
                if (n <= 0) continue;
                const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                std::lock_guard<std::mutex> lock(mutex);
                messages.push_back({t, std::string(text, static_cast<std::size_t>(n))});
            }
        });
    }
    std::vector<Notification> heard() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

    const std::string path;
    int fd = -1;
    bool bound = false;

private:
    std::atomic<bool> stop{false};
    std::thread reader;
    std::mutex mutex;
    std::vector<Notification> messages;
};

}  // namespace test_support

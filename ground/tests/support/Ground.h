// Helpers for the ground tool's tests: downlink packets built by hand, a
// configuration of the test's own with free ports, a child process whose
// standard output can be waited on line by line, a UDP peer, and one HTTP
// exchange with the ground tool's server.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "ConfigGen.h"
#include "FrameContent.h"
#include "support/TestSupport.h"

extern char** environ;

namespace ground_test {

// The ground program of this build.
inline std::string built_ground() { return std::string(FORMATTER_BIN_DIR) + "/ground/ground"; }

// One HTTP exchange on loopback: the status, headers and body of the answer.
struct HttpAnswer {
    int status = 0;
    std::string headers;
    std::string body;
};

// Sends request as it is and reads the whole answer (the server closes after one).
inline HttpAnswer http_exchange(uint16_t port, const std::string& request) {
    namespace asio = boost::asio;
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    boost::system::error_code code;
    asio::write(socket, asio::buffer(request), code);
    std::string text;
    char chunk[65536];
    while (!code) text.append(chunk, socket.read_some(asio::buffer(chunk), code));
    HttpAnswer answer;
    if (text.rfind("HTTP/1.", 0) == 0 && text.size() >= 12) answer.status = std::stoi(text.substr(9, 3));
    const auto split = text.find("\r\n\r\n");
    answer.headers = text.substr(0, split);
    if (split != std::string::npos) answer.body = text.substr(split + 4);
    return answer;
}

inline HttpAnswer http_get(uint16_t port, const std::string& target) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
}

// The last line of a program's output as JSON (the summary of `listen --json`).
inline nlohmann::json last_json_line(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t start = text.rfind('\n');
    return nlohmann::json::parse(start == std::string::npos ? text : text.substr(start + 1));
}

// Header: code, count (2, big-endian), index (2), type, 00 00; then payload.
inline std::vector<uint8_t> packet(uint8_t code, uint16_t count, uint16_t index, uint8_t type,
                                   const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes = {code,
                                  static_cast<uint8_t>(count >> 8),
                                  static_cast<uint8_t>(count),
                                  static_cast<uint8_t>(index >> 8),
                                  static_cast<uint8_t>(index),
                                  type,
                                  0x00,
                                  0x00};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// The packets of one simulator frame, cut into payloads of at most chunk bytes.
inline std::vector<std::vector<uint8_t>> frame_packets(uint8_t code, uint8_t type, uint32_t counter,
                                                       std::size_t frame_size, std::size_t chunk) {
    const std::vector<uint8_t> frame = sim::make_frame(code, type, counter, frame_size);
    const uint16_t count = static_cast<uint16_t>((frame_size + chunk - 1) / chunk);
    std::vector<std::vector<uint8_t>> packets;
    for (uint16_t i = 0; i < count; ++i) {
        const std::size_t begin = i * chunk;
        const std::size_t end = std::min(frame_size, begin + chunk);
        packets.push_back(packet(code, count, static_cast<uint16_t>(i + 1), type,
                                 std::vector<uint8_t>(frame.begin() + begin, frame.begin() + end)));
    }
    return packets;
}

// The fixture's ports sit 10 above the example's, so that the blocks derived
// from either never meet.
// The ground fixture configuration with ports of this test's own, written
// into dir; its document in *document.
inline std::string write_config(const std::string& dir, nlohmann::json* document = nullptr) {
    const std::string fixture = std::string(FORMATTER_TEST_DATA) + "/ground/config.json";
    const int offset = sim::pick_port_offset(fixture);
    if (offset < 0) return "";
    const std::string path = dir + "/config.json";
    if (!sim::derive_config_file(fixture, std::string(FORMATTER_TEST_DATA) + "/ground", dir, offset, path)) return "";
    if (document) *document = nlohmann::json::parse(std::ifstream(path));
    return path;
}

// The Ethernet address and port of the system called name in document.
inline std::pair<std::string, uint16_t> endpoint_of(const nlohmann::json& document, const std::string& name) {
    for (const auto& system : document) {
        if (system["name"] != name) continue;
        const auto& ethernet = system["ethernet_interface"];
        return {ethernet["address"].get<std::string>(), ethernet.value("port", uint16_t{0})};
    }
    return {"", 0};
}

// A child process with its standard output on a pipe.
class Child {
public:
    pid_t pid = -1;
    std::string out;  // everything read so far

    Child(const std::string& program, const std::vector<std::string>& args) {
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_ends[1]);
        reader = pipe_ends[0];
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (reader >= 0) close(reader);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // True once a line of out starts with prefix; the limit only catches a hang.
    bool wait_for_line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (out.rfind(prefix, 0) == 0 || out.find("\n" + prefix) != std::string::npos) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
    }

    // Sends SIGTERM and waits for the exit status (-1 when killed or hung).
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (pid > 0) kill(pid, SIGTERM);
        return wait(limit);
    }

    // Reads the rest of the output and the exit status (-1 when killed or hung).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (read_some(50) || std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                while (read_some(50)) {
                }
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }

private:
    int reader = -1;

    bool read_some(int timeout_ms) {
        pollfd entry{reader, POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) <= 0) return false;
        char chunk[4096];
        const ssize_t n = read(reader, chunk, sizeof chunk);
        if (n <= 0) return false;
        out.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
};

// A UDP socket bound to address:port.
class UdpPeer {
public:
    boost::asio::io_context context;
    boost::asio::ip::udp::socket socket{context};

    UdpPeer(const std::string& address, uint16_t port) {
        socket.open(boost::asio::ip::udp::v4());
        socket.bind({boost::asio::ip::make_address(address), port});
    }
    explicit UdpPeer(const std::string& address) : UdpPeer(address, 0) {}

    void send_to(const std::vector<uint8_t>& bytes, const std::string& address, uint16_t port) {
        socket.send_to(boost::asio::buffer(bytes), {boost::asio::ip::make_address(address), port});
    }

    // One datagram and its sender, or nothing within limit.
    std::optional<std::vector<uint8_t>> receive(boost::asio::ip::udp::endpoint& from,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::vector<uint8_t> buffer(65536);
        std::size_t size = 0;
        bool done = false;
        socket.async_receive_from(boost::asio::buffer(buffer), from,
                                  [&](const boost::system::error_code& code, std::size_t n) {
                                      done = !code;
                                      size = n;
                                  });
        context.restart();
        context.run_for(limit);
        if (!context.stopped()) {
            socket.cancel();
            context.restart();
            context.run();
        }
        if (!done) return std::nullopt;
        buffer.resize(size);
        return buffer;
    }
};

inline std::vector<nlohmann::json> read_jsonl(const std::string& path) {
    std::vector<nlohmann::json> records;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty()) records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace ground_test

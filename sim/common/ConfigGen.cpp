// Deriving a run's configuration from the example, and the port blocks that keep runs apart.
#include "ConfigGen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace sim {

namespace {

void rewrite(nlohmann::json& node, const std::string& repo_dir, const std::string& run_dir, int port_offset) {
    if (node.is_array()) {
        for (auto& item : node) rewrite(item, repo_dir, run_dir, port_offset);
        return;
    }
    if (!node.is_object()) return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (it.key() == "port" && it->is_number_integer()) {
            *it = it->get<int>() + port_offset;
        } else if (it.key() == "commands" && it->is_string()) {
            const fs::path path = it->get<std::string>();
            if (path.is_relative()) *it = (fs::path(repo_dir) / path).string();
        } else if (it.key() == "tty_path" && it->is_string()) {
            *it = (fs::path(run_dir) / "tty" / fs::path(it->get<std::string>()).filename()).string();
        } else {
            rewrite(*it, repo_dir, run_dir, port_offset);
        }
    }
}

void collect_endpoints(const nlohmann::json& node, std::set<std::pair<std::string, int>>& endpoints,
                       std::set<std::string>& addresses) {
    if (node.is_array()) {
        for (const auto& item : node) collect_endpoints(item, endpoints, addresses);
        return;
    }
    if (!node.is_object()) return;
    const auto address = node.find("address");
    const auto port = node.find("port");
    if (address != node.end() && address->is_string()) {
        addresses.insert(address->get<std::string>());
        if (port != node.end() && port->is_number_integer()) {
            endpoints.insert({address->get<std::string>(), port->get<int>()});
        }
    }
    for (const auto& item : node) collect_endpoints(item, endpoints, addresses);
}

bool can_bind(const std::string& address, int port, int type) {
    const int fd = socket(AF_INET, type, 0);
    if (fd < 0) return false;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    const bool parsed = inet_pton(AF_INET, address.c_str(), &where.sin_addr) == 1;
    const bool bound = parsed && bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    close(fd);
    return bound;
}

}  // namespace

nlohmann::json derive_config(const nlohmann::json& example, const std::string& repo_dir, const std::string& run_dir,
                             int port_offset) {
    nlohmann::json derived = example;
    rewrite(derived, repo_dir, run_dir, port_offset);
    return derived;
}

bool enable_telemetry(nlohmann::json& config) {
    if (!config.is_array()) return false;
    for (auto& entry : config) {
        if (entry.is_object() && entry.value("name", "") == "formatter") {
            entry["telemetry"] = {{"status", true},
                                  {"command_reports", true},
                                  {"events", true},
                                  {"events_per_cycle", TELEMETRY_EVENTS_PER_CYCLE}};
            return true;
        }
    }
    return false;
}

bool derive_config_file(const std::string& example_path, const std::string& repo_dir, const std::string& run_dir,
                        int port_offset, const std::string& out_path, std::string* error, bool telemetry) {
    try {
        std::ifstream in(example_path);
        if (!in) {
            if (error) *error = "cannot open " + example_path;
            return false;
        }
        const nlohmann::json example = nlohmann::json::parse(in);
        fs::create_directories(fs::path(run_dir) / "tty");
        nlohmann::json derived = derive_config(example, repo_dir, run_dir, port_offset);
        if (telemetry && !enable_telemetry(derived)) {
            if (error) *error = example_path + " has no \"formatter\" entry to turn the reports on in";
            return false;
        }
        std::ofstream out(out_path);
        out << derived.dump(2) << "\n";
        if (!out) {
            if (error) *error = "cannot write " + out_path;
            return false;
        }
    } catch (const std::exception& e) {
        if (error) *error = example_path + ": " + e.what();
        return false;
    }
    return true;
}

// A block is held by the process id written in its lock file, not by a lock
// kept open: sim-config exits seconds before the simulator it configured
// binds the ports, so it claims the block for its parent instead. The flock
// only makes reading and writing the holder atomic between processes, and
// a holder that has died frees its blocks without anyone cleaning up.
bool reserve_port_block(const std::string& lock_dir, int offset, pid_t owner) {
    // World-writable and sticky like /tmp: any user may reserve a block, none
    // may remove another's file. chmod fails harmlessly on another's directory.
    std::error_code ignored;
    fs::create_directories(lock_dir, ignored);
    chmod(lock_dir.c_str(), 01777);
    const std::string path = lock_dir + "/" + std::to_string(offset) + ".lock";
    // No O_CREAT on a file that exists: the kernel may refuse it in a sticky
    // directory when another user owns the file. O_NOFOLLOW: nobody may
    // point our write elsewhere through a link in a shared directory.
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) fchmod(fd, 0666);  // past the umask, so any user may claim it later
    }
    if (fd < 0) return false;
    bool claimed = false;
    // Held by another open descriptor: someone is claiming this block now.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        char text[24] = {};
        const ssize_t got = pread(fd, text, sizeof text - 1, 0);
        const long holder = got > 0 ? std::strtol(text, nullptr, 10) : 0;
        // Only ESRCH proves the holder gone; EPERM is a live process of another user.
        const bool held = holder > 0 && (kill(static_cast<pid_t>(holder), 0) == 0 || errno != ESRCH);
        if (!held) {
            const std::string id = std::to_string(owner) + "\n";
            claimed = ftruncate(fd, 0) == 0 &&
                      pwrite(fd, id.data(), id.size(), 0) == static_cast<ssize_t>(id.size());
        }
    }
    close(fd);  // releases the flock
    return claimed;
}

int pick_port_offset(const std::string& example_path, pid_t owner, const std::string& lock_dir) {
    std::set<std::pair<std::string, int>> endpoints;
    std::set<std::string> addresses;
    try {
        std::ifstream in(example_path);
        collect_endpoints(nlohmann::json::parse(in), endpoints, addresses);
    } catch (const std::exception&) {
        return -1;
    }
    // Stay below the kernel's ephemeral range so an outgoing connection
    // never takes one of our ports between this check and the bind.
    constexpr int BLOCKS = 280;
    constexpr int BLOCK_SIZE = 50;
    // Callers started together (ctest -j) would otherwise all probe the
    // same blocks first.
    const unsigned start = std::random_device{}() % BLOCKS;
    for (int attempt = 0; attempt < BLOCKS; ++attempt) {
        // Never 0: the example's own ports are left to runs by hand.
        const int offset =
            (1 + static_cast<int>((start + static_cast<unsigned>(attempt)) % BLOCKS)) * BLOCK_SIZE;
        bool free = true;
        for (const auto& endpoint : endpoints) {
            for (const std::string& host : addresses) {
                const int shifted = endpoint.second + offset;
                if (shifted > 32000 || !can_bind(host, shifted, SOCK_STREAM) || !can_bind(host, shifted, SOCK_DGRAM)) {
                    free = false;
                    break;
                }
            }
            if (!free) break;
        }
        // Claimed only once the ports are known free, so a block taken by
        // some other program is not held for nothing.
        if (free && reserve_port_block(lock_dir, offset, owner)) return offset;
    }
    return -1;
}

}  // namespace sim

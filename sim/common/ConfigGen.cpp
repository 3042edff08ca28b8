#include "ConfigGen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

bool derive_config_file(const std::string& example_path, const std::string& repo_dir, const std::string& run_dir,
                        int port_offset, const std::string& out_path, std::string* error) {
    try {
        std::ifstream in(example_path);
        if (!in) {
            if (error) *error = "cannot open " + example_path;
            return false;
        }
        const nlohmann::json example = nlohmann::json::parse(in);
        fs::create_directories(fs::path(run_dir) / "tty");
        std::ofstream out(out_path);
        out << derive_config(example, repo_dir, run_dir, port_offset).dump(2) << "\n";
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

int pick_port_offset(const std::string& example_path, unsigned seed) {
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
    for (int attempt = 0; attempt < BLOCKS; ++attempt) {
        // Never 0: the example's own ports are left to runs by hand.
        const int offset =
            (1 + static_cast<int>(((seed * 7919u) + static_cast<unsigned>(attempt) * 37u) % BLOCKS)) * BLOCK_SIZE;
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
        if (free) return offset;
    }
    return -1;
}

}  // namespace sim

// The memory of one simulated SpaceWire target: a sparse 32-bit address
// space in pages, zero where nothing was written, safe to use from the
// simulator's threads and a test's at once.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace sim {

class Memory {
public:
    static constexpr uint32_t PAGE_SIZE = 4096;

    // Addresses wrap at the end of the 32-bit space.
    std::vector<uint8_t> read(uint32_t address, std::size_t length) const;
    void write(uint32_t address, const std::vector<uint8_t>& data);
    // Several writes that a reader must see together (a frame, then the
    // write pointer that announces it).
    template <typename F>
    void atomically(F&& body) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        body();
    }

private:
    using Page = std::array<uint8_t, PAGE_SIZE>;
    mutable std::recursive_mutex mutex;
    std::unordered_map<uint32_t, Page> pages;
};

}  // namespace sim

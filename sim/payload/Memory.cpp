// Reads and writes of a simulated target's sparse, paged memory.
#include "Memory.h"

namespace sim {

// Copies bytes one at a time between vectors and the pages that hold them. Each call keeps the
// lock throughout, so a reader sees another thread's write whole or not at all. Reading creates no
// pages.
std::vector<uint8_t> Memory::read(uint32_t address, std::size_t length) const {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<uint8_t> out(length, 0x00);
    for (std::size_t i = 0; i < length; ++i) {
        const uint32_t at = address + static_cast<uint32_t>(i);
        const auto page = pages.find(at / PAGE_SIZE);
        if (page != pages.end()) out[i] = page->second[at % PAGE_SIZE];
    }
    return out;
}

void Memory::write(uint32_t address, const std::vector<uint8_t>& data) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The sum wraps in 32 bits: address 0xFFFFFFFE with i at 2 gives 0.
        const uint32_t at = address + static_cast<uint32_t>(i);
        auto [page, created] = pages.try_emplace(at / PAGE_SIZE);
        if (created) page->second.fill(0x00);
        page->second[at % PAGE_SIZE] = data[i];
    }
}

}  // namespace sim

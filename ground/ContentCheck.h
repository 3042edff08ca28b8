// What the ground may expect of a frame's bytes beyond its structure: a
// small interface, so that a known pattern (a simulator's, a test rig's) can
// be checked when the operator asks for it, and real detector data is never
// judged by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ground {

struct ContentVerdict {
    bool ok = false;
    // The frame's own counter, when the content carries one.
    std::optional<uint32_t> counter;
    std::string problem;  // empty when ok
};

// Judges a frame's bytes for (system code, type). A frame's first packet
// alone is also given to it, to read the counter of an incomplete frame, so
// a check must accept a prefix of a frame it would accept.
using ContentCheck = std::function<ContentVerdict(const uint8_t* bytes, std::size_t size, uint8_t system_code,
                                                  uint8_t type)>;

// Checks linked into the program register themselves here under a name;
// the ground's own code knows them only by that name.
void register_content_check(const std::string& name, ContentCheck check);
// Nothing when no check of that name is linked in.
std::optional<ContentCheck> find_content_check(const std::string& name);

}  // namespace ground

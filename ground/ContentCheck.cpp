// The named content checks linked into the program.
#include "ContentCheck.h"

#include <map>

namespace ground {

namespace {

// A function-local table: registration runs during static initialisation,
// in whatever order the linker placed the registering files.
std::map<std::string, ContentCheck>& checks() {
    static std::map<std::string, ContentCheck> table;
    return table;
}

}  // namespace

void register_content_check(const std::string& name, ContentCheck check) { checks()[name] = std::move(check); }

std::optional<ContentCheck> find_content_check(const std::string& name) {
    const auto found = checks().find(name);
    if (found == checks().end()) return std::nullopt;
    return found->second;
}

}  // namespace ground

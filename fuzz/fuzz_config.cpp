// The configuration loader on arbitrary documents: any text either loads
// (with its faults listed) or is refused; nothing crashes or exhausts memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConfigChecks.h"
#include "FuzzSupport.h"
#include "LineInterface.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_streams();
    return 0;
}

namespace {

void load(const std::string& text) {
    LineInterface line;
    try {
        line.load_configuration_text(text);
    } catch (const LineInterface::UnusableConfiguration&) {
        return;
    }
    // What main checks next, on whatever was loaded.
    (void)assembly::configuration_refusals(line, {});
    (void)assembly::configuration_warnings(line.systems);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    load(std::string(reinterpret_cast<const char*>(data), size));
    // Every System of this input is gone: its descriptors may go too, so
    // that a long run does not grow without bound.
    LineInterface::release_descriptors();
    return 0;
}

// Housekeeping-board and Timepix replies as the cycle frames them: the
// input is cut into replies, which go into the stamped housekeeping and
// Timepix payloads, and those are decoded again the way the ground does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Circle.h"
#include "FuzzSupport.h"
#include "Decode.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_streams();
    fuzz_support::example();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const ground::HousekeepingLayouts layouts = ground::make_layouts(fuzz_support::example().command_deck);
    FuzzedDataProvider input(data, size);
    const uint8_t tag = input.ConsumeIntegral<uint8_t>();
    const uint32_t seconds = input.ConsumeIntegral<uint32_t>();
    std::vector<std::vector<uint8_t>> replies;
    std::vector<uint32_t> lengths;
    while (input.remaining_bytes() > 0 && replies.size() < 16) {
        lengths.push_back(input.ConsumeIntegralInRange<uint32_t>(0, 64));
        replies.push_back(input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64)));
    }
    const std::vector<uint8_t> board = payloads::housekeeping(tag, seconds, replies);
    const std::vector<uint8_t> timepix = payloads::timepix(tag, seconds, replies, lengths);
    for (const uint8_t type : {16, 17, 18, 19, 2, 0, 1, 255}) {
        (void)ground::decode_stamped(layouts, type, board);
        (void)ground::decode_stamped(layouts, type, timepix);
    }
    for (const auto& reply : replies) {
        (void)ground::decode_detector_hk(layouts, tag, reply);
    }
    return 0;
}

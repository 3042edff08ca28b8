// The ground tool's side of the downlink: a run of datagrams (each a 2-byte
// length, then its bytes) parsed, sorted the way the recorder sorts them,
// decoded as housekeeping or reassembled into frames, the trackers flushed
// at the end.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Buffers.h"
#include "FrameTracker.h"
#include "FuzzSupport.h"
#include "Decode.h"
#include "SimContentCheck.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::silence_streams();
    fuzz_support::example();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Odd system codes' frames are judged by structure alone, even ones by
    // the simulator's pattern too, so both paths are fuzzed.
    static const ground::ContentCheck sim_content = sim::ground_content_check();
    static const ground::HousekeepingLayouts layouts = ground::make_layouts(fuzz_support::example().command_deck);
    FuzzedDataProvider input(data, size);
    std::map<std::pair<uint8_t, uint8_t>, ground::FrameTracker> trackers;
    std::vector<ground::FrameOutcome> closed;
    std::vector<std::vector<uint8_t>> datagrams;
    while (input.remaining_bytes() > 0 && datagrams.size() < 256) {
        const auto length = input.ConsumeIntegralInRange<std::size_t>(0, 2100);
        const std::vector<uint8_t> datagram = input.ConsumeBytes<uint8_t>(length);
        datagrams.push_back(datagram);
        DownlinkHeader header;
        if (!parse_downlink_header(datagram, header)) continue;
        const std::vector<uint8_t> payload(datagram.begin() + DownlinkBufferElement::HEADER_SIZE, datagram.end());
        if (ground::is_stamped_type(header.type)) {
            (void)ground::decode_stamped(layouts, header.type, payload);
        } else if (header.type == static_cast<uint8_t>(RING_BUFFER_TYPE_OPTIONS::HK) && header.packets_per_frame <= 1) {
            (void)ground::decode_detector_hk(layouts, header.system_code, payload);
        } else {
            // A small bound, so that the tracker's limit is reached too.
            const auto key = std::make_pair(header.system_code, header.type);
            trackers
                .try_emplace(key, header.system_code, header.type, std::size_t{64 * 1024},
                             (header.system_code & 1) ? nullptr : &sim_content)
                .first->second.push(header, datagram.data(), datagram.size(), closed);
        }
    }
    for (auto& [key, tracker] : trackers) tracker.flush(closed);
    // Whole frames put back together from the same datagrams in any order.
    std::vector<uint8_t> frame;
    (void)reassemble_frame(datagrams, frame, nullptr);
    return 0;
}

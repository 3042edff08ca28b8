// A device commanded by raw table packets: its commands, the readings it answers with, and the packets it recognises.
#include "RawDevice.h"

#include <chrono>

#include <spdlog/fmt/ranges.h>

namespace sim {

// Registers each command under its code twice, as a byte pattern for the matcher and as a reply
// description, which receive() then uses together. Each recognised packet is counted and logged; a
// read also gets bytes from reply_values(), overwritten by pushed readings and then put through
// the fault state. A code added again keeps its first reply description, since emplace() does not
// replace.
void RawDevice::add_command(uint8_t code, const std::vector<uint8_t>& bytes, bool read, uint32_t reply_length) {
    matcher.entries.push_back({bytes, code});
    replies.emplace(code, Reply{read, reply_length});
}

std::vector<uint8_t> RawDevice::reply_values(uint8_t code, uint32_t length, uint32_t n) {
    // Two-byte readings, most significant first, around a level of their
    // own per command and word, drifting with each read.
    std::vector<uint8_t> out(length, 0x00);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t word = i / 2;
        // For code 2, word 1 and n 0 this is 0x100 + 0x10 + 0x40 + 1 = 0x0151, sent as 01 51. An
        // odd length ends on the high byte of its last word.
        const uint32_t level = 0x0100 + code * 8 + word * 0x40 + (n * 3 + word) % 17;
        out[i] = static_cast<uint8_t>(i % 2 == 0 ? level >> 8 : level);
    }
    return out;
}

std::vector<RawDevice::Answer> RawDevice::receive(const uint8_t* data, std::size_t size) {
    std::vector<Answer> answers;
    matcher.feed(data, size);
    while (auto item = matcher.next()) {
        TranscriptEvent line;
        line.device = device;
        line.system = system;
        line.extra["bytes"] = fmt::format("{:02x}", fmt::join(item->bytes, " "));
        if (item->garbage) {
            line.event = "malformed";
            line.detail = "bytes that begin no command of the table";
            context->transcript.write(line);
            continue;
        }
        context->count(system);
        ++packets;
        line.event = event;
        line.code = item->code;
        const Reply reply = replies[item->code];
        if (reply.read) {
            Answer answer;
            // The read counter is shared by all commands and advances even when the answer is then
            // dropped.
            answer.bytes = reply_values(item->code, reply.length, reads++);
            const double running_s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - context->start).count();
            for (const Pushed& push : pushed) {
                // The last test skips a word that does not fit whole: a 4-byte reply holds words 0
                // and 1, and word 2 gives 5 >= 4. Where two entries name the same word, the later
                // one wins.
                if (push.code != item->code || running_s < push.after_s || 2 * push.word + 1 >= answer.bytes.size()) {
                    continue;
                }
                answer.bytes[2 * push.word] = static_cast<uint8_t>(push.value >> 8);
                answer.bytes[2 * push.word + 1] = static_cast<uint8_t>(push.value);
            }
            FaultState& faults = context->faults(device, system);
            ReplyShape shape = faults.shape(answer.bytes);
            answer.delay_ms = shape.delay_ms;
            // A dropped answer still gets its transcript line, only without a reply length.
            if (!shape.drop) {
                line.reply_length = answer.bytes.size();
                answers.push_back(std::move(answer));
            }
            context->transcript.write(line);
            context->record_faults(device, system, shape.applied);
        } else {
            context->transcript.write(line);
        }
    }
    return answers;
}

}  // namespace sim

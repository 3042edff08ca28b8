// The per-queue record of accepted ground commands and their VERIFY reports.
#include "CommandVerification.h"

#include <algorithm>

namespace {

// The meaning of detail depends on the stage: the queue for ACCEPTED, the REASON for REFUSED and
// FAILED, and 0 for FORWARDED and COMPLETED.
telemetry::Verify report(VERIFY_STAGE stage, uint8_t system_code, uint8_t command_code, uint16_t number,
                         uint8_t detail) {
    telemetry::Verify verify;
    verify.stage = stage;
    verify.system_code = system_code;
    verify.command_code = command_code;
    verify.command_number = number;
    verify.detail = detail;
    return verify;
}

telemetry::Verify report(VERIFY_STAGE stage, const CommandVerification::Pending& command, uint8_t detail) {
    return report(stage, command.system_code, command.command_code, command.number, detail);
}

}  // namespace

// A queue that was never used has no entry and is not full. accept() appends without this test, so
// the limit holds only if the caller asks first.
bool CommandVerification::queue_full(uint8_t queue) const {
    const auto found = queues.find(queue);
    return found != queues.end() && found->second.size() >= PENDING_PER_QUEUE;
}

// Numbers come from one counter shared by all queues and by refuse(): accept, refuse, accept may
// give 7, 8, 9.
telemetry::Verify CommandVerification::accept(uint8_t system_code, uint8_t command_code, uint8_t queue) {
    const Pending command{system_code, command_code, queue, next_number++};
    queues[queue].push_back(command);
    return report(VERIFY_STAGE::ACCEPTED, command, queue);
}

telemetry::Verify CommandVerification::refuse(uint8_t system_code, uint8_t command_code, REASON reason) {
    return report(VERIFY_STAGE::REFUSED, system_code, command_code, next_number++, static_cast<uint8_t>(reason));
}

// Hands out the oldest command of the queue, or nothing if there is none. The command leaves the
// record here, so the caller must keep it for forwarded(), completed() or failed().
std::optional<CommandVerification::Pending> CommandVerification::take(uint8_t queue) {
    const auto found = queues.find(queue);
    if (found == queues.end() || found->second.empty()) {
        return std::nullopt;
    }
    const Pending command = found->second.front();
    found->second.pop_front();
    return command;
}

telemetry::Verify CommandVerification::forwarded(const Pending& command) {
    return report(VERIFY_STAGE::FORWARDED, command, 0);
}

// reply_length gives the whole reply while the excerpt stops at VERIFY_EXCERPT_MAX bytes, so a
// length above the excerpt's size shows that it was cut. An empty reply gives 0 and no excerpt.
telemetry::Verify CommandVerification::completed(const Pending& command, const std::vector<uint8_t>& reply) {
    telemetry::Verify verify = report(VERIFY_STAGE::COMPLETED, command, 0);
    verify.reply_length = telemetry::saturate32(reply.size());
    const std::size_t n = std::min(reply.size(), telemetry::VERIFY_EXCERPT_MAX);
    verify.reply_excerpt.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
    return verify;
}

telemetry::Verify CommandVerification::failed(const Pending& command, REASON reason) {
    return report(VERIFY_STAGE::FAILED, command, static_cast<uint8_t>(reason));
}

// Counts commands accepted but not yet taken, over all queues.
std::size_t CommandVerification::pending() const {
    std::size_t total = 0;
    for (const auto& queue : queues) total += queue.second.size();
    return total;
}

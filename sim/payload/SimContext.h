// What every simulated device shares: the transcript, the fault plan with
// its per-system counters, and the exchange counts that tests read.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Faults.h"
#include "Transcript.h"

namespace sim {

class SimContext {
public:
    explicit SimContext(std::chrono::steady_clock::time_point start) : start(start), transcript(start) {}

    std::chrono::steady_clock::time_point start;
    Transcript transcript;
    FaultPlan plan;

    // Counters live as long as the context; the fault plan is resolved once
    // per device and system.
    FaultState& faults(const std::string& device, const std::string& system) {
        std::lock_guard<std::mutex> lock(mutex);
        auto& slot = states[device + "/" + system];
        if (!slot) slot = std::make_unique<FaultState>(plan.resolve(device, system), start);
        return *slot;
    }

    void count(const std::string& system) {
        std::lock_guard<std::mutex> lock(mutex);
        ++counts[system];
    }
    std::size_t exchanges(const std::string& system) const {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = counts.find(system);
        return found == counts.end() ? 0 : found->second;
    }

    // One "fault" line per fault that shaped a reply.
    void record_faults(const std::string& device, const std::string& system, const std::vector<std::string>& applied) {
        for (const std::string& text : applied) {
            TranscriptEvent event;
            event.device = device;
            event.system = system;
            event.event = "fault";
            event.detail = text;
            transcript.write(event);
        }
    }

private:
    mutable std::mutex mutex;
    std::map<std::string, std::unique_ptr<FaultState>> states;
    std::map<std::string, std::size_t> counts;
};

}  // namespace sim

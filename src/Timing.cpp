#include "Timing.h"

void Timing::add_times_seconds(double period_s, double command_s, double request_s, double reply_s, double idle_s) {
    period = static_cast<uint32_t>(period_s * 1000.0);
    command = static_cast<uint32_t>(command_s * 1000.0);
    request = static_cast<uint32_t>(request_s * 1000.0);
    reply = static_cast<uint32_t>(reply_s * 1000.0);
    idle = static_cast<uint32_t>(idle_s * 1000.0);
    resolve_times();
}

void Timing::resolve_times() {
    const uint32_t sum = command + request + reply + idle;
    if (sum == 0) {
        return;
    }
    const auto share = [&](uint32_t part) {
        return static_cast<uint32_t>(static_cast<double>(part * period) / static_cast<double>(sum));
    };
    command = share(command);
    request = share(request);
    reply = share(reply);
    idle = share(idle);
}

std::string Timing::to_string() const {
    return "Timing::" + std::string("\n\tperiod \t\t\t= ") + std::to_string(period) + " ms" +
           "\n\tcommand \t\t= " + std::to_string(command) + " ms" + "\n\trequest \t\t= " + std::to_string(request) +
           " ms" + "\n\treply \t\t\t= " + std::to_string(reply) + " ms" + "\n\tidle \t\t\t= " + std::to_string(idle) +
           " ms" + "\n\tretry_max_count \t= " + std::to_string(retry_max_count) + "\n\ttimeout \t\t= " +
           std::to_string(timeout) + " ms" + "\n\tintercommand_space \t= " + std::to_string(intercommand_space) +
           " ms" + "\n";
}

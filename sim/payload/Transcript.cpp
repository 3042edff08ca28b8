// Writing the simulator's transcript, one JSON object per exchange and line.
#include "Transcript.h"

namespace sim {

bool Transcript::open(const std::string& path) {
    // The stream stays closed in this case, and write() then returns without output. With a path,
    // an existing file is emptied.
    if (path.empty()) return true;
    out.open(path, std::ios::out | std::ios::trunc);
    return out.is_open();
}

double Transcript::now_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Transcript::write(const TranscriptEvent& event, std::optional<double> t_ms) {
    nlohmann::json line = {
        {"t_ms", t_ms ? *t_ms : now_ms()},
        {"device", event.device},
        {"system", event.system},
        {"event", event.event},
        {"code", event.code ? nlohmann::json(*event.code) : nlohmann::json(nullptr)},
        {"address", event.address ? nlohmann::json(*event.address) : nlohmann::json(nullptr)},
        {"length", event.length ? nlohmann::json(*event.length) : nlohmann::json(nullptr)},
        {"status", event.status ? nlohmann::json(*event.status) : nlohmann::json(nullptr)},
        {"reply_length", event.reply_length},
        {"detail", event.detail},
    };
    // Merged last, so a key in extra that matches a standard one replaces its value.
    line.update(event.extra);
    std::lock_guard<std::mutex> lock(mutex);
    if (!out.is_open()) return;
    // Indent -1 keeps the object on one line, and the replace handler substitutes invalid UTF-8
    // where the default would throw.
    out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    out.flush();
}

}  // namespace sim

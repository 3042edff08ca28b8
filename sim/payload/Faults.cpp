// Reading fault plans (JSON, files, command-line options) and resolving one device's or system's faults from them.
#include "Faults.h"

#include <fstream>

namespace sim {

namespace {
// Turns fault plans into sets of optional fields per target and applies them to replies and writes
// at run time. JSON plans, files and command-line options all end in set_field, which writes into
// the targets map, so a later source replaces an earlier one field by field. resolve merges one
// device's and one system's entry into a single FaultSpec. A FaultState holds one spec and decides
// for each reply or write what goes wrong, keeping its two counters under a mutex.
template <typename T>
void take(std::optional<T>& ours, const std::optional<T>& theirs) {
    if (theirs) ours = theirs;
}

// A known key with the wrong JSON type falls past its own branch and reaches the list of names
// further down, which is what tells "needs a number" from "unknown fault". A new field therefore
// needs a line in both places, and in merge and empty as well.
bool set_field(FaultSpec& spec, const std::string& key, const nlohmann::json& value, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = "fault " + key + ": " + why;
        return false;
    };
    const bool number = value.is_number();
    // Flags take numbers too, so corrupt_crc=1 and corrupt_crc=true mean the same, and any number
    // but 0 is true.
    const bool flag = value.is_boolean() || number;
    auto as_int = [&] { return value.is_boolean() ? int(value.get<bool>()) : value.get<int>(); };
    auto as_bool = [&] { return value.is_boolean() ? value.get<bool>() : value.get<double>() != 0; };
    if (key == "delay_ms" && number) spec.delay_ms = as_int();
    else if (key == "drop_every" && number) spec.drop_every = as_int();
    else if (key == "truncate" && number) spec.truncate = as_int();
    else if (key == "corrupt_crc" && flag) spec.corrupt_crc = as_bool();
    else if (key == "error_writes" && number) spec.error_writes = as_int();
    else if (key == "error_status" && number) spec.error_status = as_int();
    else if (key == "close_after" && number) spec.close_after = as_int();
    else if (key == "refuse" && flag) spec.refuse = as_bool();
    else if (key == "silent_after_s" && number) spec.silent_after_s = value.get<double>();
    else if (key == "outages" && number) spec.outages = as_int();
    else if (key == "back_after_s" && number) spec.back_after_s = value.get<double>();
    else if (key == "gone_after_s" && number) spec.gone_after_s = value.get<double>();
    else if (key == "fault_every" && number) spec.fault_every = as_int();
    else if (key == "until_s" && number) spec.until_s = value.get<double>();
    else if (key == "delay_ms" || key == "drop_every" || key == "truncate" || key == "corrupt_crc" ||
             key == "error_writes" || key == "error_status" || key == "close_after" || key == "refuse" ||
             key == "silent_after_s" || key == "outages" || key == "back_after_s" || key == "gone_after_s" ||
             key == "fault_every" || key == "until_s")
        return fail("needs a number");
    else
        return fail("unknown fault");
    // Zero passes: shape treats 0 in drop_every, truncate or delay_ms as no fault.
    if (number && value.get<double>() < 0) return fail("must not be negative");
    return true;
}
}  // namespace

// Unset fields of over leave ours alone: delay_ms 50 with drop_every 3, merged with delay_ms 10,
// gives 10 and 3. A zero or false in over counts as set, so it can switch off an inherited fault.
void FaultSpec::merge(const FaultSpec& over) {
    take(delay_ms, over.delay_ms);
    take(drop_every, over.drop_every);
    take(truncate, over.truncate);
    take(corrupt_crc, over.corrupt_crc);
    take(error_writes, over.error_writes);
    take(error_status, over.error_status);
    take(close_after, over.close_after);
    take(refuse, over.refuse);
    take(silent_after_s, over.silent_after_s);
    take(outages, over.outages);
    take(back_after_s, over.back_after_s);
    take(gone_after_s, over.gone_after_s);
    take(fault_every, over.fault_every);
    take(until_s, over.until_s);
}

// Asks whether fields are set, not whether they have an effect: an explicit delay_ms of 0 already
// makes the spec non-empty.
bool FaultSpec::empty() const {
    return !delay_ms && !drop_every && !truncate && !corrupt_crc && !error_writes && !error_status && !close_after &&
           !refuse && !silent_after_s && !outages && !back_after_s && !gone_after_s && !fault_every &&
           !until_s;
}

bool FaultPlan::add_json(const nlohmann::json& plan, std::string* error) {
    if (!plan.is_object()) {
        if (error) *error = "a fault plan is an object of targets";
        return false;
    }
    for (const auto& [target, faults] : plan.items()) {
        if (!faults.is_object()) {
            if (error) *error = "faults of " + target + " are not an object";
            return false;
        }
        for (const auto& [key, value] : faults.items()) {
            // The first key of a target creates its entry and later ones add to it. An error stops
            // the reading but keeps the fields taken in so far.
            if (!set_field(targets[target], key, value, error)) return false;
        }
    }
    return true;
}

bool FaultPlan::add_file(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot open fault plan " + path;
        return false;
    }
    // Malformed JSON throws, and the catch turns that into an ordinary error return with the path
    // in it. Refusals by add_json pass through with their own text.
    try {
        return add_json(nlohmann::json::parse(in), error);
    } catch (const std::exception& e) {
        if (error) *error = "fault plan " + path + ": " + e.what();
        return false;
    }
}

bool FaultPlan::add_option(const std::string& text, std::string* error) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) {
        if (error) *error = "fault option '" + text + "' is not TARGET:NAME=VALUE[,NAME=VALUE]";
        return false;
    }
    const std::string target = text.substr(0, colon);
    std::size_t at = colon + 1;
    // For "cmos1:delay_ms=50,drop_every=3" the items are delay_ms=50 and drop_every=3. The last
    // item ends at text.size(), so at moves one past that and the loop stops. The <= lets an empty
    // item through after a bare colon or a trailing comma, and set_field refuses it as an unknown
    // fault.
    while (at <= text.size()) {
        const auto end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        const auto equals = item.find('=');
        nlohmann::json value;
        try {
            // A name without '=' counts as true, so "bridge:refuse" is enough for a flag, while a
            // bare "delay_ms" is refused because true is not a number.
            value = nlohmann::json::parse(equals == std::string::npos ? "true" : item.substr(equals + 1));
        } catch (const std::exception&) {
            if (error) *error = "fault option '" + text + "': bad value in '" + item + "'";
            return false;
        }
        if (!set_field(targets[target], item.substr(0, equals), value, error)) return false;
        at = end + 1;
    }
    return true;
}

// The device goes in first so that the system wins: delay_ms 50 on the bridge and 10 on cmos1
// resolve to 10 for cmos1. Names without an entry add nothing.
FaultSpec FaultPlan::resolve(const std::string& device, const std::string& system) const {
    FaultSpec spec;
    const auto of_device = targets.find(device);
    if (of_device != targets.end()) spec.merge(of_device->second);
    const auto of_system = targets.find(system);
    if (system != device && of_system != targets.end()) spec.merge(of_system->second);
    return spec;
}

// Only failed writes are counted. With error_writes at 2 the first two calls return the status and
// the third returns nothing; unset, the limit is 0 and no write fails.
std::optional<uint8_t> FaultState::next_write_status() {
    std::lock_guard<std::mutex> lock(mutex);
    if (writes_errored >= spec.error_writes.value_or(0)) return std::nullopt;
    ++writes_errored;
    return static_cast<uint8_t>(spec.error_status.value_or(1));
}

double FaultState::elapsed_s() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool FaultState::silent() const { return spec.silent_after_s && elapsed_s() >= *spec.silent_after_s; }

// The order of the checks decides which fault wins: silence, then the end of the transient, then
// drops, then fault_every. Replies that are silenced or come after until_s return before the
// counter and do not advance it.
ReplyShape FaultState::shape(std::vector<uint8_t>& reply) {
    ReplyShape shape;
    if (silent()) {
        shape.drop = true;
        shape.applied.push_back("silent");
        return shape;
    }
    // A transient: the reply faults have ended, the replies are sound again.
    if (spec.until_s && elapsed_s() >= *spec.until_s) {
        return shape;
    }
    int number = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The copy keeps this reply's own number for the fault_every test, which runs after the
        // lock is released. With drop_every at 3, replies 3, 6 and 9 are dropped.
        number = ++replies;
        const int every = spec.drop_every.value_or(0);
        if (every > 0 && replies % every == 0) {
            shape.drop = true;
            shape.applied.push_back("drop");
            return shape;
        }
    }
    // With fault_every at 4, replies 4, 8 and 12 are hit. Dropped replies have been counted too,
    // so they use up numbers here.
    const int every = spec.fault_every.value_or(1);
    if (every > 1 && number % every != 0) {
        return shape;
    }
    if (spec.corrupt_crc.value_or(false) && !reply.empty()) {
        reply.back() = static_cast<uint8_t>(~reply.back());
        shape.applied.push_back("corrupt_crc");
    }
    const int cut = spec.truncate.value_or(0);
    if (cut > 0) {
        // A cut as long as the reply or longer empties it, where the unsigned subtraction would
        // wrap. Of 8 bytes, truncate 3 leaves 5 and truncate 9 leaves none.
        reply.resize(reply.size() > static_cast<std::size_t>(cut) ? reply.size() - cut : 0);
        shape.applied.push_back("truncate " + std::to_string(cut));
    }
    // Nothing sleeps here: the caller gets the delay and has to do the waiting.
    shape.delay_ms = spec.delay_ms.value_or(0);
    if (shape.delay_ms > 0) shape.applied.push_back("delay " + std::to_string(shape.delay_ms) + " ms");
    return shape;
}

}  // namespace sim

// The simulator's engine: loading the configuration and tables, building the targets and opening every device.
#include "PayloadSim.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "Bridge.h"
#include "Detectors.h"
#include "Housekeeping.h"
#include "LineInterface.h"
#include "SerialDevices.h"

namespace sim {

namespace asio = boost::asio;

namespace {

// Builds a simulated payload from a configuration and runs it on one background thread. start
// calls load, build_targets, open_devices and prepare_memory in that order, since each needs what
// the earlier ones made, then arms the frame timer and starts the io loop. Each tick then writes
// new frames and live registers into the targets' memory. The public memory and frame calls work
// on the same targets from the caller's thread. stop ends the loop but keeps impl, so memory can
// still be read afterwards while a second start is refused.
constexpr uint8_t CANISTER_STATUS_COMMAND = 0x8A;
constexpr uint8_t CANISTER_PRESENT = 0x01;
constexpr uint8_t CANISTER_ABSENT = 0x00;
// The checks and the seeding loop follow this count, but the error text in load spells out "1 to
// 4" and has to be changed with it.
constexpr int CANISTERS = 4;

// Registers that change while the detectors run: housekeeping the program
// polls in every slice of the system.
const std::vector<std::pair<std::string, uint8_t>> LIVE_REGISTERS = {{"cdte1", 0xBF}, {"cmos1", 0x88}};

// "housekeeping:0x84:3=2000@10": device, command code, reading, value, from when.
bool parse_pushed(const std::string& text, std::string& device, RawDevice::Pushed& push) {
    const auto colon = text.find(':');
    const auto second = text.find(':', colon == std::string::npos ? 0 : colon + 1);
    const auto equals = text.find('=');
    // An '=' before the second colon is refused here, as the length of the reading's text would
    // otherwise wrap below zero.
    if (colon == std::string::npos || second == std::string::npos || equals == std::string::npos || equals < second) {
        return false;
    }
    device = text.substr(0, colon);
    try {
        std::size_t used = 0;
        const std::string code = text.substr(colon + 1, second - colon - 1);
        // Base 0 takes decimal, 0x hexadecimal and octal with a leading zero, so "010" is 8. stoul
        // stops quietly at the first odd character, which is why used is compared with the full
        // length: "12x" is refused.
        const unsigned long code_value = std::stoul(code, &used, 0);
        if (used != code.size() || code_value > 0xFF) return false;
        const std::string word = text.substr(second + 1, equals - second - 1);
        const unsigned long word_value = std::stoul(word, &used, 0);
        if (used != word.size() || word_value > 0xFFFF) return false;
        const auto at = text.find('@', equals);
        const std::string value = text.substr(equals + 1, at == std::string::npos ? std::string::npos : at - equals - 1);
        const unsigned long held = std::stoul(value, &used, 0);
        if (used != value.size() || held > 0xFFFF) return false;
        // In the example above this gives code 0x84, word 3 and value 2000, and after_s becomes
        // 10. Without an '@' after_s keeps its default.
        push.code = static_cast<uint8_t>(code_value);
        push.word = static_cast<uint32_t>(word_value);
        push.value = static_cast<uint16_t>(held);
        if (at != std::string::npos) {
            const std::string after = text.substr(at + 1);
            push.after_s = std::stod(after, &used);
            if (used != after.size() || push.after_s < 0) return false;
        }
    } catch (const std::exception&) {
        // stoul and stod throw on text that is no number or is out of range, and both count as a
        // malformed option.
        return false;
    }
    return true;
}

// The checks the loader would end the process for, made first so that an
// unusable file is an error the caller can report.
bool check_config_file(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open configuration " + path;
        return false;
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        *error = "configuration " + path + " is not valid JSON: " + e.what();
        return false;
    }
    // An object passes as well as a list, because iterating over it visits its values, and each of
    // those is checked as a system.
    if (!document.is_array() && !document.is_object()) {
        *error = "configuration " + path + " is not a list of systems";
        return false;
    }
    for (const auto& entry : document) {
        // The order matters: entry is const, and operator[] on a const JSON object is undefined
        // for an absent key, so contains has to come first.
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() || !entry.contains("hex") ||
            !entry["hex"].is_string()) {
            *error = "configuration " + path + " has a system without a name and hex code";
            return false;
        }
    }
    return true;
}

// Most significant byte first: {0x00, 0x0A, 0xFF, 0x00} becomes 0x000AFF00. No bytes give 0, and
// of more than four only the last four count.
uint32_t address_of(const std::vector<uint8_t>& bytes) {
    uint32_t value = 0;
    for (uint8_t byte : bytes) value = (value << 8) | byte;
    return value;
}

bool is_cmos(const std::string& name) { return name == "cmos1" || name == "cmos2"; }

}  // namespace

// Member order matters. io and context stand before the devices that use them and so are destroyed
// after them, and the rings are destroyed before the targets they refer to.
struct PayloadSimulator::Impl {
    explicit Impl(const SimulatorOptions& options)
        : options(options), context(options.clock_origin.value_or(std::chrono::steady_clock::now())), frame_timer(io) {}

    // Refers to the options of the PayloadSimulator that owns this object and so outlives it.
    const SimulatorOptions& options;
    asio::io_context io;
    SimContext context;
    std::unique_ptr<LineInterface> config;
    // Held by pointer so that a target keeps its address while the vector grows; the rings and the
    // bridge are given references or pointers to it.
    std::vector<std::unique_ptr<RmapTarget>> targets;
    std::vector<std::unique_ptr<RingWriter>> rings;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<Housekeeping> housekeeping;
    std::vector<RawDevice::Pushed> pushed_board;
    std::vector<RawDevice::Pushed> pushed_timepix;
    std::unique_ptr<SerialDevice> timepix;
    std::unique_ptr<SerialDevice> uplink;
    asio::steady_timer frame_timer;
    std::thread thread;
    bool running = false;
    // Raised before use, so the first tick works with 1. It goes into reply_values for the live
    // registers.
    uint32_t ticks = 0;

    bool load(std::string* error);
    void build_targets();
    bool open_devices(std::string* error);
    void prepare_memory();
    void tick();
    void schedule_tick();
    void close_devices();

    RmapTarget* target(const std::string& name) const {
        for (const auto& t : targets) {
            if (t->name == name) return t.get();
        }
        return nullptr;
    }
    RingWriter* ring(const std::string& name, RING_BUFFER_TYPE_OPTIONS type) const {
        for (const auto& r : rings) {
            if (r->target.name == name && r->params.type == type) return r.get();
        }
        return nullptr;
    }
    const System* system(const std::string& name) const {
        for (const System& s : config->systems) {
            if (s.name == name) return &s;
        }
        return nullptr;
    }
    bool write_canister(int canister, bool present);
};

bool PayloadSimulator::Impl::load(std::string* error) {
    if (!check_config_file(options.config_path, error)) return false;
    // With a period of 0 schedule_tick would keep setting the same expiry, and the timer would
    // fire without pause.
    if (options.frame_period_ms == 0) {
        *error = "the frame period must be at least 1 ms";
        return false;
    }
    // Refused here because prepare_memory ignores the result of write_canister, so a wrong number
    // would otherwise pass unnoticed.
    for (int canister : options.absent_canisters) {
        if (canister < 1 || canister > CANISTERS) {
            *error = "absent canister " + std::to_string(canister) + " is not one of 1 to 4";
            return false;
        }
    }
    // The file is read before the options, so an option on the command line replaces the same
    // field from the file.
    if (!options.fault_plan_path.empty() && !context.plan.add_file(options.fault_plan_path, error)) return false;
    for (const std::string& option : options.fault_options) {
        if (!context.plan.add_option(option, error)) return false;
    }
    if (!context.transcript.open(options.transcript_path)) {
        *error = "cannot write transcript " + options.transcript_path;
        return false;
    }
    std::ostringstream chatter;
    // The swap holds for the whole process, so other threads' output to std::cout during the load
    // lands in chatter too. The old buffer must be back before chatter is destroyed, or std::cout
    // would write into a dead one.
    std::streambuf* previous = options.quiet_load ? std::cout.rdbuf(chatter.rdbuf()) : nullptr;
    config = std::make_unique<LineInterface>(options.config_path);
    if (previous) std::cout.rdbuf(previous);
    return true;
}

void PayloadSimulator::Impl::build_targets() {
    for (const System& s : config->systems) {
        // The first system of a name wins; a repeated name would give two targets that lookups by
        // name could not tell apart.
        if (!s.spacewire || target(s.name)) continue;
        auto t = std::make_unique<RmapTarget>();
        t->name = s.name;
        t->code = s.hex;
        t->path = s.spacewire->target_path_address;
        t->logical_address = s.spacewire->target_logical_address;
        t->key = s.spacewire->key;
        const auto table = config->command_deck.commands.find(s.hex);
        if (table != config->command_deck.commands.end()) {
            for (const auto& [code, command] : table->second) {
                if (command.type != COMMAND_TYPE_OPTIONS::SPW) continue;
                t->table.push_back({code, command.spw_instruction, address_of(command.spw_address), command.read,
                                    command.spw_reply_length});
            }
            // Puts the table in order of code, whatever order the command map is iterated in.
            std::sort(t->table.begin(), t->table.end(), [](const auto& a, const auto& b) { return a.code < b.code; });
        }
        for (const auto& [type, params] : s.ring_params) {
            // The reference stays good after the move below, which hands over the pointer and
            // leaves the target where it is.
            rings.push_back(std::make_unique<RingWriter>(*t, params, is_cmos(s.name)));
        }
        targets.push_back(std::move(t));
    }
}

bool PayloadSimulator::Impl::open_devices(std::string* error) {
    std::vector<RmapTarget*> routed;
    for (const auto& t : targets) routed.push_back(t.get());
    if (!routed.empty()) {
        // All routed targets share one bridge, and its endpoint is taken from the cdte1 entry. A
        // configuration with targets but no such endpoint is an error.
        const System* at = system("cdte1");
        if (!at || !at->ethernet) {
            *error = "the configuration gives the bridge no endpoint (the cdte1 ethernet_interface)";
            return false;
        }
        bridge = std::make_unique<Bridge>(io, context, routed);
        if (!bridge->open(at->ethernet->address, at->ethernet->port, error)) return false;
    }
    for (const std::string& text : options.pushed_values) {
        std::string device;
        RawDevice::Pushed push;
        // The values are parsed before the devices exist, so they are collected in two lists and
        // handed over as each device is built.
        if (!parse_pushed(text, device, push) || (device != "housekeeping" && device != "timepix")) {
            *error = "--push-value takes housekeeping|timepix:CODE:WORD=VALUE[@SECONDS], not " + text;
            return false;
        }
        (device == "housekeeping" ? pushed_board : pushed_timepix).push_back(push);
    }
    // A system that is not configured, or has no ethernet part, is skipped without an error; only
    // a configuration that yields no device at all is refused at the end.
    if (const System* hk = system("housekeeping"); hk && hk->ethernet) {
        housekeeping = std::make_unique<Housekeeping>(io, context);
        housekeeping->device.pushed = pushed_board;
        const auto table = config->command_deck.commands.find(hk->hex);
        if (table != config->command_deck.commands.end()) {
            for (const auto& [code, command] : table->second) {
                housekeeping->device.add_command(code, command.eth_packet, command.read, command.eth_reply_length);
            }
        }
        if (!housekeeping->open(hk->ethernet->address, hk->ethernet->port, error)) return false;
    }
    if (const System* tpx = system("timepix"); tpx && tpx->uart) {
        timepix = std::make_unique<SerialDevice>(io, context, "timepix", true);
        timepix->device.pushed = pushed_timepix;
        const auto table = config->command_deck.commands.find(tpx->hex);
        if (table != config->command_deck.commands.end()) {
            for (const auto& [code, command] : table->second) {
                timepix->device.add_command(code, command.uart_instruction, command.read, command.uart_reply_length);
            }
        }
        const FaultSpec spec = context.plan.resolve("timepix", "timepix");
        // With gone_after_s at 0 the link is not opened here, so its path cannot fail the start.
        // plan_outage still gets the path and the optional time of return.
        const bool absent_at_start = spec.gone_after_s && *spec.gone_after_s <= 0;
        if (!absent_at_start && !timepix->open(tpx->uart->tty_path, error)) return false;
        if (spec.gone_after_s) timepix->plan_outage(tpx->uart->tty_path, *spec.gone_after_s, spec.back_after_s);
    }
    if (const System* up = system("uplink"); up && up->uart) {
        uplink = std::make_unique<SerialDevice>(io, context, "uplink", false);
        if (!uplink->open(up->uart->tty_path, error)) return false;
    }
    if (!bridge && !housekeeping && !timepix && !uplink) {
        *error = "the configuration describes no device to simulate";
        return false;
    }
    return true;
}

// Canisters count from 1 and their status bytes from 0, so canister 3 is the byte at the entry's
// address plus 2. Returns false without a cdtede target, without a status command that reads, or
// when its reply is too short to hold that byte.
bool PayloadSimulator::Impl::write_canister(int canister, bool present) {
    RmapTarget* electronics = target("cdtede");
    if (!electronics || canister < 1 || canister > CANISTERS) return false;
    const auto entry = read_entry(*electronics, CANISTER_STATUS_COMMAND);
    if (!entry || entry->length < static_cast<uint32_t>(canister)) return false;
    electronics->memory.write(entry->address + canister - 1, {present ? CANISTER_PRESENT : CANISTER_ABSENT});
    return true;
}

// Later steps overwrite earlier ones, so the order counts: plausible values everywhere, then the
// canister bytes, then the absent canisters. The loop is not running yet, so no reader sees the
// states in between.
void PayloadSimulator::Impl::prepare_memory() {
    std::vector<RingWriter*> all;
    for (const auto& r : rings) all.push_back(r.get());
    for (const auto& t : targets) seed_registers(*t, all);
    if (RmapTarget* electronics = target("cdtede")) {
        if (const auto entry = read_entry(*electronics, CANISTER_STATUS_COMMAND)) {
            // Clears the whole reply first, so that bytes beyond the four canisters do not keep
            // their seeded values.
            electronics->memory.write(entry->address, std::vector<uint8_t>(entry->length, CANISTER_ABSENT));
            for (int canister = 1; canister <= CANISTERS; ++canister) write_canister(canister, true);
        }
    }
    for (int canister : options.absent_canisters) write_canister(canister, false);
    // One frame per ring goes out before the loop starts, so the first reader already finds a
    // write pointer that announces a frame.
    for (const auto& r : rings) r->write_next();
}

void PayloadSimulator::Impl::tick() {
    ++ticks;
    for (const auto& r : rings) r->write_next();
    for (const auto& [name, code] : LIVE_REGISTERS) {
        RmapTarget* t = target(name);
        if (!t) continue;
        // A register whose reply is longer than MAX_READ is left as it was seeded, as is one the
        // table has no read command for.
        if (const auto entry = read_entry(*t, code); entry && entry->length <= RmapTarget::MAX_READ) {
            t->memory.write(entry->address, RawDevice::reply_values(code, entry->length, ticks));
        }
    }
}

// With a period of 500 ms the expiries are 500, 1000 and 1500 ms after the base set in start, even
// if the first handler runs late at 507. The first tick thus comes one full period after the
// start.
void PayloadSimulator::Impl::schedule_tick() {
    // Expiries follow from the previous one, so frames keep their rate.
    frame_timer.expires_at(frame_timer.expiry() + std::chrono::milliseconds(options.frame_period_ms));
    frame_timer.async_wait([this](const boost::system::error_code& ec) {
        // Cancelling the timer brings the handler here with an error, and not scheduling again is
        // what ends the chain.
        if (ec) return;
        tick();
        schedule_tick();
    });
}

// Runs after a failed open too, when only some devices exist, hence the null checks. stop can call
// it twice, so each device's close has to bear being repeated.
void PayloadSimulator::Impl::close_devices() {
    frame_timer.cancel();
    if (bridge) bridge->close();
    if (housekeeping) housekeeping->close();
    if (timepix) timepix->close();
    if (uplink) uplink->close();
}

PayloadSimulator::PayloadSimulator(SimulatorOptions options) : options(std::move(options)) {}

// Destroying a std::thread that is still joinable ends the process, so the loop must be stopped
// and joined first.
PayloadSimulator::~PayloadSimulator() { stop(); }

bool PayloadSimulator::start(std::string* error) {
    std::string ignored;
    // Gives the code below a string to write to, so load and open_devices need not check for null.
    if (!error) error = &ignored;
    if (impl) {
        *error = "the simulator is started already";
        return false;
    }
    impl = std::make_unique<Impl>(options);
    if (!impl->load(error)) {
        impl.reset();
        return false;
    }
    impl->build_targets();
    // The thread does not exist yet, so devices opened before the failure can be closed directly
    // from here.
    if (!impl->open_devices(error)) {
        impl->close_devices();
        impl.reset();
        return false;
    }
    impl->prepare_memory();
    // schedule_tick counts on from the previous expiry, so the timer needs a starting point before
    // the first call.
    impl->frame_timer.expires_at(std::chrono::steady_clock::now());
    // Has to come before the thread: the pending wait gives run work to do, and without any it
    // would return at once.
    impl->schedule_tick();
    impl->running = true;
    impl->thread = std::thread([io = &impl->io] {
        // A handler that throws loses its own exchange only; the devices
        // keep running.
        for (;;) {
            try {
                // run returns normally once the loop is stopped or out of work. After an exception
                // it may be called again without a restart, and the handlers still queued then
                // run.
                io->run();
                return;
            } catch (const std::exception& e) {
                std::cerr << "payload-sim: " << e.what() << "\n";
            }
        }
    });
    return true;
}

void PayloadSimulator::stop() {
    // Makes a repeated stop harmless, such as the destructor's after an explicit one.
    if (!impl || !impl->running) return;
    // Posted so that the devices are closed on the thread that runs their handlers, not in the
    // middle of one.
    asio::post(impl->io, [this] { impl->close_devices(); });
    // Give the close a moment to run its handlers, then end the loop.
    asio::post(impl->io, [this] { impl->io.stop(); });
    impl->thread.join();
    // If the loop had already run out of work, the posted close was never run and this call does
    // it. After the join no handler can run beside it.
    impl->close_devices();
    impl->running = false;
}

std::vector<uint8_t> PayloadSimulator::read_memory(const std::string& system, uint32_t address,
                                                   std::size_t length) const {
    const RmapTarget* t = impl ? impl->target(system) : nullptr;
    // An unknown system gives an empty vector, whereas memory nobody wrote gives zeros of the full
    // length.
    return t ? t->memory.read(address, length) : std::vector<uint8_t>{};
}

bool PayloadSimulator::write_memory(const std::string& system, uint32_t address, const std::vector<uint8_t>& data) {
    RmapTarget* t = impl ? impl->target(system) : nullptr;
    if (!t) return false;
    t->memory.write(address, data);
    return true;
}

bool PayloadSimulator::set_canister_present(int canister, bool present) {
    return impl && impl->write_canister(canister, present);
}

std::size_t PayloadSimulator::exchange_count(const std::string& system) const {
    return impl ? impl->context.exchanges(system) : 0;
}

// Takes the next number from the same sequence as the ticks, so a call between two ticks shifts
// the later ones. Frame 0 is a valid result, which is why a missing ring is -1.
long PayloadSimulator::write_next_frame(const std::string& system, RING_BUFFER_TYPE_OPTIONS type) {
    RingWriter* r = impl ? impl->ring(system, type) : nullptr;
    return r ? static_cast<long>(r->write_next()) : -1;
}

// An unknown ring also gives 0, so the result alone does not tell the two cases apart.
uint32_t PayloadSimulator::frames_written(const std::string& system, RING_BUFFER_TYPE_OPTIONS type) const {
    const RingWriter* r = impl ? impl->ring(system, type) : nullptr;
    return r ? r->frames_written() : 0;
}

// Empty before start, for a device name other than these two, and for a device the configuration
// does not have.
std::string PayloadSimulator::tty_link(const std::string& device) const {
    if (!impl) return "";
    const SerialDevice* d = device == "timepix"  ? impl->timepix.get()
                            : device == "uplink" ? impl->uplink.get()
                                                 : nullptr;
    return d ? d->pty.link_path : "";
}

}  // namespace sim

// The scheduler's arithmetic and loop, and each system's slice.
#include "Circle.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iostream>
#include <thread>

#include "ServiceNotify.h"
#include "StatusReport.h"
#include "TransportLayer.h"
#include "Utilities.h"

namespace schedule {

std::vector<uint32_t> normalized_periods(const std::vector<uint32_t>& weights, double cycle_period_s) {
    double sum = 0.0;
    for (const uint32_t weight : weights) {
        sum += static_cast<double>(weight);
    }
    // A period that is zero, negative or NaN fails the comparison and yields shares of 0, which
    // also keeps a negative double out of the unsigned cast below.
    const double cycle_ms = cycle_period_s > 0.0 ? cycle_period_s * 1000.0 : 0.0;
    std::vector<uint32_t> periods;
    periods.reserve(weights.size());
    for (const uint32_t weight : weights) {
        // With no weight anywhere there is no proportion to keep; equal
        // shares still give a cycle of the requested length.
        const double share = sum > 0.0 ? static_cast<double>(weight) / sum : 1.0 / static_cast<double>(weights.size());
        periods.push_back(static_cast<uint32_t>(std::round(share * cycle_ms)));
    }
    return periods;
}

// COMMAND and REPLY pick their own part of the timing; a state that is neither falls back to the
// idle part.
uint32_t state_wait(const Timing& timing, STATE_ORDER state, int32_t multiplier) {
    uint32_t part = timing.idle;
    if (state == STATE_ORDER::COMMAND) {
        part = timing.command;
    } else if (state == STATE_ORDER::REPLY) {
        part = timing.reply;
    }
    // Widened before multiplying: in 32 bits the signed multiplier would turn unsigned, and a
    // negative one would become a huge wait. Here 20 times -1 stays -20 and is returned as 0.
    const long long wait = static_cast<long long>(part) * multiplier;
    return wait > 0 ? static_cast<uint32_t>(wait) : 0;
}

// Steps through the states of one system and moves to the next system after IDLE, wrapping at the
// end: with three systems, {2, IDLE} is followed by {0, COMMAND}.
SlicePosition next_position(SlicePosition now, std::size_t system_count) {
    if (now.state == STATE_ORDER::IDLE) {
        // An empty list counts as one system so that the modulo never divides by zero.
        const uint32_t count = system_count == 0 ? 1 : static_cast<uint32_t>(system_count);
        return {(now.system + 1) % count, STATE_ORDER::COMMAND};
    }
    ++now.state;
    return now;
}

// Counts from the previous expiry, not from the present, so lateness does not build up: an expiry
// at 1000 ms handled at 1007 with a wait of 50 still leads to 1050.
std::chrono::steady_clock::time_point next_expiry(std::chrono::steady_clock::time_point previous, uint32_t wait_ms) {
    return previous + std::chrono::milliseconds(wait_ms);
}

// The negated test also catches NaN, which would otherwise reach the integer cast. The result is
// truncated, so 1.9996 s waits 1999 ms.
std::chrono::milliseconds first_wait(double cycle_period_s) {
    if (!(cycle_period_s > 0.0)) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::milliseconds(static_cast<long long>(cycle_period_s * 1000.0));
}

std::chrono::milliseconds slice_left(std::chrono::steady_clock::time_point slice_start, uint32_t slice_ms,
                                     std::chrono::steady_clock::time_point now) {
    // The cast truncates towards zero, so less than a whole millisecond left counts as nothing. A
    // slice of 200 ms looked at after 150 has 50 left; after 230 it has 0 rather than -30.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(slice_start + std::chrono::milliseconds(slice_ms) - now);
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace schedule

namespace payloads {

std::vector<uint8_t> time_stamp_bytes(uint32_t seconds) { return utilities::splat_to_nbytes(4, seconds); }

// Layout is the tag, a zero byte, the time stamp, then the replies end to end. No lengths or
// separators are written, so an empty reply shifts whatever follows it; callers joining several
// replies must see that each one came.
std::vector<uint8_t> housekeeping(uint8_t tag, uint32_t seconds, const std::vector<std::vector<uint8_t>>& replies) {
    std::vector<uint8_t> payload = {tag, 0x00};
    const auto stamp = time_stamp_bytes(seconds);
    payload.insert(payload.end(), stamp.begin(), stamp.end());
    for (const auto& reply : replies) {
        payload.insert(payload.end(), reply.begin(), reply.end());
    }
    return payload;
}

// Unlike housekeeping, every reply takes exactly its listed length, cut or padded with zeros, so
// offsets in the packet are fixed. With lengths 2 and 3, a first reply of AA and no second one,
// the five bytes after the stamp are AA 00 00 00 00.
std::vector<uint8_t> timepix(uint8_t timepix_code, uint32_t seconds, const std::vector<std::vector<uint8_t>>& replies,
                             const std::vector<uint32_t>& reply_lengths) {
    std::vector<uint8_t> payload = {timepix_code, 0x00};
    const auto stamp = time_stamp_bytes(seconds);
    payload.insert(payload.end(), stamp.begin(), stamp.end());
    for (std::size_t i = 0; i < reply_lengths.size(); ++i) {
        // The lengths drive the loop: an entry without a reply starts out empty, and replies
        // beyond the last length are left out.
        std::vector<uint8_t> reply = i < replies.size() ? replies[i] : std::vector<uint8_t>{};
        reply.resize(reply_lengths[i], 0x00);
        payload.insert(payload.end(), reply.begin(), reply.end());
    }
    return payload;
}

DownlinkBufferElement single_packet(System& source, System& gse, RING_BUFFER_TYPE_OPTIONS type,
                                    std::vector<uint8_t> payload) {
    DownlinkBufferElement element(&source, &gse, type);
    // Lowered before the payload is set; a count that is already 1 or 0 stays as the constructor
    // left it.
    if (element.get_packets_per_frame() > 1) element.set_packets_per_frame(1);
    element.set_payload(std::move(payload));
    return element;
}

}  // namespace payloads

namespace assembly {

// These strings are compared with system names elsewhere in this file, so a rename has to be made
// in both places. With managers in this order the uplink slice closes the cycle, which is where
// update_state calls report_cycle.
const std::vector<std::string> VISITING_ORDER = {"cdte1", "cdte2", "cdte3",        "cdte4",   "cdtede",
                                                 "cmos1", "cmos2", "housekeeping", "timepix", "uplink"};

}  // namespace assembly

namespace {

// Blocks the calling thread, so time slept inside a slice is part of that slice's measured
// duration and delays the handling of the next expiry.
void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Keeps the low 32 bits of the seconds since the epoch, to fit the stamp's four bytes.
uint32_t time_stamp_now() { return static_cast<uint32_t>(static_cast<unsigned long long>(std::time(nullptr))); }

}  // namespace

Circle::Circle(double cycle_period, std::vector<std::shared_ptr<SystemManager>> system_order,
               std::shared_ptr<CommandDeck> commands, std::shared_ptr<TransportLayerMachine> transport,
               boost::asio::io_context& loop_context, BUILD_VARIANT variant)
    : system_order(std::move(system_order)),
      commands(std::move(commands)),
      transport(std::move(transport)),
      slice_timer(loop_context),
      variant(variant),
      started_at(std::chrono::steady_clock::now()) {
    // A bad period is reported but does not stop construction: the shares and the first wait then
    // come out as 0.
    if (!(cycle_period > 0.0)) {
        utilities::error_print("invalid period.\n");
    }
    this->cycle_period = cycle_period;
    current_system = 0;
    current_state = STATE_ORDER::COMMAND;
    // Needs the member cycle_period set just above, since it replaces the configured weights with
    // shares of that period.
    normalize_times_to_period();
    init_systems();
    time_multiplier = 1;

    for (const std::string name : {"cdte1", "cdte2", "cdte3", "cdte4", "cmos1", "cmos2"}) {
        SystemManager* manager = get_sys_man_for_name(name);
        // A configuration may leave some of these systems out; they are passed over.
        if (manager == nullptr) {
            continue;
        }
        manager->last_write_pointer[RING_BUFFER_TYPE_OPTIONS::PC] = 0;
        // True for names that begin with cmos: these two keep a second read pointer, because their
        // slices alternate between two ring buffers.
        if (name.rfind("cmos", 0) == 0) {
            manager->last_write_pointer[RING_BUFFER_TYPE_OPTIONS::QL] = 0;
        }
        manager->read_ql_next = false;
    }

    std::vector<std::string> names;
    // The explicit this-> matters: the parameter of the same name was moved from in the
    // initialiser list and would give no names. Names go in system_order's order because
    // record_slice identifies a slice by its index there.
    for (const auto& manager : this->system_order) names.push_back(manager->system.name);
    slice_record = SliceRecord(std::move(names));
    // The timer is the whole of the timeline: let its expiries wake the
    // thread when they are due rather than up to 50 us later.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    // The first slice starts one full cycle after construction. The expiry has to be set before
    // arm_timer, which waits on whatever expiry the timer holds.
    first_wait = schedule::first_wait(cycle_period);
    slice_timer.expires_after(first_wait);
    last_timing_report = SliceRecord::Clock::now();
    arm_timer();
}

Circle::~Circle() {
    if (slice_record.slices() == 0) return;
    // An exception leaving a destructor would end the program, so a failed final report is
    // dropped.
    try {
        report_slice_timing();
    } catch (const std::exception&) {
        // Nothing to be done about a record that cannot be written at the end.
    }
}

// A record of the run rather than progress: plain text, so that whatever
// is printed after it (the reason a run ended) starts clean.
void Circle::report_slice_timing() {
    const std::string text = slice_record.summary();
    std::cout << text;
    utilities::info_log(text);
}

// Must run before update_state advances current_system, because both the record and the allocation
// are looked up by that index.
void Circle::record_slice(SliceRecord::Clock::time_point scheduled, SliceRecord::Clock::time_point started) {
    const auto now = SliceRecord::Clock::now();
    const uint32_t allocation = slice_allocation(*system_order.at(current_system));
    slice_record.add(current_system, {scheduled, started, now - started, std::chrono::milliseconds(allocation)});
    // Checked only when a slice ends, so a report comes with the first slice that finishes after
    // the interval has passed, not exactly on it.
    if (now - last_timing_report >= TIMING_REPORT_INTERVAL) {
        last_timing_report = now;
        report_slice_timing();
    }
}

// A slice that starts late (the machine was slow, or the slice before
// overran) still has its whole allocation: measured from its scheduled
// start, a timeline once behind would leave every later slice nothing, not
// even the attempt that brings its link back.
std::chrono::steady_clock::time_point Circle::slice_start() const { return std::max(slice_timer.expiry(), slice_began_); }

// Sums the same three waits the timer uses, so the result is the planned distance from one COMMAND
// to the next: parts of 20, 30 and 50 with a multiplier of 1 give 100 ms. A system without timing
// gets 0.
uint32_t Circle::slice_allocation(const SystemManager& manager) const {
    uint32_t allocation = 0;
    if (const Timing* timing = manager.timing; timing != nullptr) {
        for (STATE_ORDER state : {STATE_ORDER::COMMAND, STATE_ORDER::REPLY, STATE_ORDER::IDLE}) {
            allocation += schedule::state_wait(*timing, state, time_multiplier);
        }
    }
    return allocation;
}

void Circle::arm_timer() {
    // One wait serves one expiry; update_state arms the next. The handler holds a bare this, so
    // the Circle must stay at the same address while a wait is pending.
    slice_timer.async_wait([this](const boost::system::error_code& error) {
        // Cancelled when the Circle goes away; there is no slice to run then.
        if (!error) {
            update_state();
        }
    });
}

// One step of the timeline. The work of a slice is done entirely in COMMAND; the other states only
// let time pass. Every step then sets the next expiry and moves the position on.
void Circle::update_state() {
    // Returning without arming the timer ends the loop: with no systems there is nothing to index.
    if (system_order.empty()) {
        return;
    }
    if (current_state == STATE_ORDER::COMMAND) {
        // Read before the expiry is moved further down, as the record compares the planned start
        // with the real one.
        const auto scheduled = slice_timer.expiry();
        const auto started = SliceRecord::Clock::now();
        // slice_start depends on this, so it has to be set before manage_systems works out how
        // much time is left.
        slice_began_ = started;
        PayloadReports* reports = transport ? transport->reports() : nullptr;
        if (reports != nullptr) {
            // Stamp and subject are set before the exchanges so that reports made during the slice
            // carry this system; the subject is cleared again afterwards.
            reports->set_time_stamp(time_stamp_now());
            reports->set_subject(system_order.at(current_system)->system.hex);
        }
        manage_systems();
        // Recorded before report_cycle, so the cycle's status includes the uplink slice itself and
        // the time spent building it is not charged to that slice.
        record_slice(scheduled, started);
        if (reports != nullptr) {
            reports->set_subject(std::nullopt);
            if (system_order.at(current_system)->system.name == "uplink") report_cycle(*reports);
        }
        service_notify::slice_done(current_system, system_order.size(), transport ? transport->links_down() : "");
    }
    // The wait belongs to the state just handled, so it is fetched before the position moves on.
    const uint32_t wait = get_state_time();
    // Changing the expiry cancels pending waits, so it must come before arm_timer. After an
    // overrun the new expiry may already be past and fires at once: with parts of 20, 30 and 50
    // and 60 ms of work, the first two expiries pass immediately and the slice still ends at 100.
    slice_timer.expires_at(schedule::next_expiry(slice_timer.expiry(), wait));
    arm_timer();
    const auto next = schedule::next_position({current_system, current_state}, system_order.size());
    current_system = next.system;
    current_state = next.state;
}

// The cycle ends with the uplink slice: STATUS goes down once per cycle,
// and the event limit starts again.
void Circle::report_cycle(PayloadReports& reports) {
    // Counted before the report is built, so the first report shows cycle 1; the count goes up
    // even when status reports are switched off.
    ++cycles;
    if (reports.settings.status) {
        const auto now = std::chrono::steady_clock::now();
        // Dereferencing transport is sound here because the caller obtained reports through it.
        const status_report::Sources sources{*transport, system_order, slice_record, cycles, now - started_at,
                                             STATUS_WINDOW_SLICES};
        reports.status(status_report::collect(sources, now));
    }
    reports.cycle_done();
}

uint32_t Circle::get_state_time() {
    const Timing* timing = system_order.at(current_system)->timing;
    const uint32_t wait = timing == nullptr ? 0 : schedule::state_wait(*timing, current_state, time_multiplier);
    utilities::debug_print("\twaiting " + std::to_string(wait) + " ms\n");
    return wait;
}

void Circle::normalize_times_to_period() {
    std::vector<uint32_t> weights;
    for (const auto& manager : system_order) {
        // A system without timing still takes a slot, with weight 0, so that periods[i] below
        // matches system_order[i].
        weights.push_back(manager->timing == nullptr ? 0 : manager->timing->period);
    }
    // all_of is true for an empty list, hence the separate check that there are systems at all.
    if (!weights.empty() && std::all_of(weights.begin(), weights.end(), [](uint32_t w) { return w == 0; })) {
        utilities::error_print("all configured periods are 0: giving every system an equal share.\n");
    }
    const auto periods = schedule::normalized_periods(weights, cycle_period);
    for (std::size_t i = 0; i < system_order.size(); ++i) {
        Timing* timing = system_order[i]->timing;
        if (timing != nullptr) {
            // From here on period holds milliseconds instead of a relative weight. resolve_times
            // is called after the change so that it works with the new value.
            timing->period = periods[i];
            timing->resolve_times();
        }
    }
}

void Circle::record_uplink() {
    SystemManager* uplink = get_sys_man_for_name("uplink");
    if (uplink != nullptr) {
        transport->sync_udp_receive_to_uplink_buffer(*uplink);
    }
}

// Returns the first match or null. The pointer is borrowed: system_order keeps the manager alive,
// so callers must not delete it.
SystemManager* Circle::get_sys_man_for_name(std::string name) {
    for (const auto& manager : system_order) {
        if (manager->system.name == name) {
            return manager.get();
        }
    }
    return nullptr;
}

SystemManager* Circle::get_sys_man_for_hex(unsigned char code) {
    for (const auto& manager : system_order) {
        if (manager->system.hex == code) {
            return manager.get();
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- management cycle

void Circle::manage_systems() {
    SystemManager& manager = *system_order.at(current_system);
    // Done in every slice, before any of the early returns, so uplink data is picked up even when
    // the current system is abandoned or its link is down.
    record_uplink();
    utilities::debug_print("\n");
    if (manager.system_state == schedule::STATE_ABANDONED) {
        utilities::error_print("current system " + manager.system.name + " was abandoned! Continuing.\n");
        return;
    }
    // A system behind a down link costs its own slice only: one bounded
    // attempt to bring the link back, and no exchange when it stays down.
    const bool ready = link_ready(manager);
    // Placed between the link attempt and the check of its result, so the deferred start-up moves
    // on even while this system's own link is down.
    if (manager.system.name == "cdtede") {
        advance_deferred_startup();
    }
    if (!ready) {
        utilities::debug_print("skipping " + manager.system.name + ": its link is down\n");
        return;
    }
    if (startup_pending(manager.system)) {
        utilities::debug_print("skipping " + manager.system.name + ": its start-up has not run yet\n");
        return;
    }
    const uint8_t code = manager.system.hex;
    // Systems are matched by their hex code against the command deck, not by the manager's own
    // name.
    for (const std::string name : {"cdte1", "cdte2", "cdte3", "cdte4"}) {
        if (code == commands->get_sys_for_name(name).hex) {
            manage_cdte(manager);
            return;
        }
    }
    for (const std::string name : {"cmos1", "cmos2"}) {
        if (code == commands->get_sys_for_name(name).hex) {
            manage_cmos(manager);
            return;
        }
    }
    if (code == commands->get_sys_for_name("timepix").hex) {
        manage_timepix(manager);
    } else if (code == commands->get_sys_for_name("housekeeping").hex) {
        manage_housekeeping(manager);
    } else {
        // Reached by cdtede and uplink among others: the commands buffered for cdtede are sent in
        // the cdte slices, and uplink is read at the top of every slice.
        utilities::debug_print("system management fell through in Circle for " + manager.system.name + "\n");
    }
}

// The callers take an empty result to mean that no reply came.
std::vector<uint8_t> Circle::send_command(SystemManager& manager, uint8_t code) {
    const Command& command = commands->get_command_for_sys_for_code(manager.system.hex, code);
    return transport->sync_send_command_to_system(manager, command);
}

void Circle::queue_downlink(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type, std::vector<uint8_t> payload) {
    transport->queue_downlink(single_packet(manager, type, std::move(payload)));
}

// Only looks at the link's state, where link_ready may also try to restore it. Without a
// transport, or for a system that has no link, the answer is true.
bool Circle::link_up_for(const SystemManager& manager) const {
    if (!transport) {
        return true;
    }
    const auto which = transport->link_of(manager.system);
    return !which || transport->link_up(*which);
}

bool Circle::link_ready(SystemManager& manager) {
    if (!transport) {
        return true;
    }
    // What is left of this slice bounds the attempt to restore the link, so a slice that has used
    // up its allocation passes 0.
    const auto left = schedule::slice_left(slice_start(), slice_allocation(manager), std::chrono::steady_clock::now());
    return transport->usable_for(manager, left);
}

DownlinkBufferElement Circle::single_packet(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type,
                                            std::vector<uint8_t> payload) {
    return payloads::single_packet(manager.system, commands->get_sys_for_name("gse"), type, std::move(payload));
}

// The readout drops a frame it could not finish (a bridge gone mid-frame
// among them): the next readout starts again from the remembered pointer.
void Circle::read_ring_buffer(SystemManager& manager, RING_BUFFER_TYPE_OPTIONS type) {
    // Held by reference so that the value returned by the transaction is stored as the starting
    // point of the next readout of this buffer.
    uint32_t& pointer = manager.last_write_pointer[type];
    pointer = transport->sync_remote_buffer_transaction(manager, type, pointer);
}

void Circle::manage_cdte(SystemManager& manager) {
    utilities::debug_print("managing " + manager.system.name + " system\n");
    SystemManager* electronics = get_sys_man_for_name("cdtede");
    // Each cdte slice sends the commands buffered for cdtede before its own, so they need not wait
    // for the cdtede slice.
    if (electronics != nullptr) {
        transport->sync_send_buffer_commands_to_system(*electronics);
    }
    transport->sync_send_buffer_commands_to_system(manager);
    read_ring_buffer(manager, RING_BUFFER_TYPE_OPTIONS::PC);
    // Polled in the cdte1 slice alone, which makes it once per cycle rather than once per
    // detector.
    if (manager.system.hex == commands->get_sys_for_name("cdte1").hex) {
        auto reply = send_command(manager, 0xBF);
        if (!reply.empty()) {
            queue_downlink(manager, RING_BUFFER_TYPE_OPTIONS::HK, std::move(reply));
        }
    }
    transport->sync_udp_send_all_downlink_buffer();
    sleep_ms(10);
}

void Circle::manage_cmos(SystemManager& manager) {
    utilities::debug_print("managing " + manager.system.name + "\n");
    transport->sync_send_buffer_commands_to_system(manager);
    // One buffer is read per slice, in turn: PC first, then QL, then PC again. The flag changes
    // after the readout returns, whatever that readout brought.
    if (manager.read_ql_next) {
        read_ring_buffer(manager, RING_BUFFER_TYPE_OPTIONS::QL);
        manager.read_ql_next = false;
    } else {
        read_ring_buffer(manager, RING_BUFFER_TYPE_OPTIONS::PC);
        manager.read_ql_next = true;
    }
    if (manager.system.hex == commands->get_sys_for_name("cmos1").hex) {
        auto reply = send_command(manager, 0x88);
        if (!reply.empty()) {
            queue_downlink(manager, RING_BUFFER_TYPE_OPTIONS::HK, std::move(reply));
        }
    }
    transport->sync_udp_send_all_downlink_buffer();
    sleep_ms(10);
}

// The slice's allocation bounds its polls: they share what is left of it
// (LinkLimits.h). A forwarded ground command goes first, bounded by its own
// time-outs only, since one skipped for want of time would be lost.
void Circle::begin_budget(SystemManager& manager) {
    // A fixed point in time rather than a duration, so time already spent on the link and on
    // forwarded commands is taken off what the polls may use.
    manager.work_until = slice_start() + std::chrono::milliseconds(slice_allocation(manager));
    // The counter runs on across slices; end_budget subtracts this value to get the skips of this
    // slice alone.
    skipped_before_ = manager.counters.requests_skipped;
}

// Every path that called begin_budget must come through here, or the deadline would stay set on
// the manager after the slice.
void Circle::end_budget(SystemManager& manager) {
    manager.work_until.reset();
    const uint64_t skipped = manager.counters.requests_skipped - skipped_before_;
    bool& skipping = skipping_[manager.system.name];
    // Prints only when the condition changes: skips of 0, 2, 3 and 0 in successive slices give two
    // messages, one at the 2 and one at the last 0.
    if ((skipped != 0) != skipping) {
        skipping = skipped != 0;
        utilities::error_print(manager.system.name + ": " +
                               (skipping ? std::to_string(skipped) +
                                               " requests skipped: its slice ran out; skipped requests are counted"
                                         : std::string("every request fits in its slice again")) +
                               "\n");
    }
}

// Tells whether a packet of several replies may be sent, and keeps a run of refusals per system
// and packet. Three withheld packets and then a full one give one message at the first refusal and
// one saying "after 3 withheld"; the counter still rises by three.
bool Circle::all_replies_came(SystemManager& manager, const std::string& packet,
                              const std::vector<std::pair<uint8_t, const std::vector<uint8_t>*>>& replies) {
    std::string missing;
    for (const auto& [code, reply] : replies) {
        if (reply->empty()) {
            missing += (missing.empty() ? "" : ", ") + utilities::bytes_to_string({code});
        }
    }
    uint64_t& run = withheld_runs_[manager.system.name + " " + packet];
    if (missing.empty()) {
        if (run != 0) {
            utilities::error_print(manager.system.name + ": " + packet + " sent again, after " + std::to_string(run) +
                                   " withheld\n");
            run = 0;
        }
        return true;
    }
    ++manager.counters.packets_withheld;
    // The old value is tested, so only the first refusal of a run prints while each one lengthens
    // it.
    if (run++ == 0) {
        utilities::error_print(manager.system.name + ": " + packet + " withheld: no reply to " + missing +
                               "; a packet of several replies is sent only whole\n");
    }
    return false;
}

void Circle::manage_timepix(SystemManager& manager) {
    utilities::debug_print("managing timepix system\n");
    transport->sync_send_buffer_commands_to_system(manager);
    begin_budget(manager);
    // The order here is also the order of the replies inside the packet; changing it changes the
    // layout the receiver has to split.
    const uint8_t codes[] = {0x8A, 0x88, 0x81};
    std::vector<Command> polls;
    for (const uint8_t code : codes) {
        polls.push_back(commands->get_command_for_sys_for_code(manager.system.hex, code));
        utilities::debug_print("\tsending " + utilities::bytes_to_string(polls.back().get_uart_instruction()) + "\n");
    }
    // Taken once before the polls, so the stamp marks the start of the readings, not the moment of
    // sending.
    const uint32_t stamp = time_stamp_now();
    std::vector<std::vector<uint8_t>> replies;
    std::vector<uint32_t> lengths;
    for (const Command& poll : polls) {
        replies.push_back(transport->sync_send_command_to_system(manager, poll));
        lengths.push_back(poll.get_uart_reply_length());
    }
    // Closed straight after the polls so that neither early return below leaves the deadline in
    // place.
    end_budget(manager);
    // Zeros in place of the replies of a line that just went would pass
    // for readings.
    if (!link_up_for(manager)) {
        return;
    }
    utilities::debug_print("\tsent all\n");
    // Zeros in place of a missing reply would pass for readings: the packet
    // goes only whole. A reply the command table asks none of is no gap.
    std::vector<std::pair<uint8_t, const std::vector<uint8_t>*>> parts;
    for (std::size_t i = 0; i < polls.size(); ++i) {
        if (lengths[i] != 0) parts.emplace_back(codes[i], &replies[i]);
    }
    if (!all_replies_came(manager, "TPX", parts)) {
        return;
    }
    utilities::debug_print("\tresized all\n");
    auto payload = payloads::timepix(manager.system.hex, stamp, replies, lengths);
    utilities::debug_print("\tresized all\n");
    DownlinkBufferElement element = single_packet(manager, RING_BUFFER_TYPE_OPTIONS::TPX, std::move(payload));
    utilities::debug_print("\tbuffered downlink\n");
    // Moved, not copied: a copy would re-check the index against a count of 0.
    transport->queue_downlink(std::move(element));
    utilities::debug_print("\tqueued downlink\n");
    transport->sync_udp_send_all_downlink_buffer();
    utilities::debug_print("\tsent downlink\n");
}

void Circle::manage_housekeeping(SystemManager& manager) {
    utilities::debug_print("managing housekeeping system\n");
    transport->sync_send_buffer_commands_to_system(manager);
    begin_budget(manager);
    // The packets of this slice share one stamp, which lets readings taken together be matched.
    const uint32_t stamp = time_stamp_now();
    const auto rtd1 = send_command(manager, 0x84);
    const auto rtd2 = send_command(manager, 0x85);
    const auto adc = send_command(manager, 0xA0);
    const auto clock = send_command(manager, 0x8E);
    const auto status = send_command(manager, 0xF0);
    const auto errors = send_command(manager, 0x8F);
    // Packets of a board that went away in the middle would hold only some
    // of its readings.
    if (!link_up_for(manager)) {
        // This return skips the end of the method, so the budget is closed here as well.
        end_budget(manager);
        return;
    }
    utilities::debug_print("adc:\t" + utilities::bytes_to_string(adc) + "\n");
    utilities::debug_print("stt:\t" + utilities::bytes_to_string(status) + "\n");
    utilities::debug_print("clk:\t" + utilities::bytes_to_string(clock) + "\n");
    utilities::debug_print("err:\t" + utilities::bytes_to_string(errors) + "\n");
    // A packet of one reply may go empty: the ground sees the gap. INTRO
    // without one of its three replies could not be split by the ground.
    queue_downlink(manager, RING_BUFFER_TYPE_OPTIONS::RTD, payloads::housekeeping(0x01, stamp, {rtd1}));
    queue_downlink(manager, RING_BUFFER_TYPE_OPTIONS::RTD, payloads::housekeeping(0x02, stamp, {rtd2}));
    queue_downlink(manager, RING_BUFFER_TYPE_OPTIONS::POW, payloads::housekeeping(0x04, stamp, {adc}));
    // The three replies are joined without separators, so clock, status and errors must keep this
    // order in the payload.
    if (all_replies_came(manager, "INTRO", {{0x8E, &clock}, {0xF0, &status}, {0x8F, &errors}})) {
        queue_downlink(manager, RING_BUFFER_TYPE_OPTIONS::INTRO,
                       payloads::housekeeping(0x07, stamp, {clock, status, errors}));
    }
    transport->sync_udp_send_all_downlink_buffer();
    // Sent after the downlink with their replies ignored, yet before end_budget, so they fall
    // under the slice's deadline and their skips are counted too.
    send_command(manager, 0x04);
    send_command(manager, 0x05);
    end_budget(manager);
}

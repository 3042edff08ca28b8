// The fixed command sequences that bring each system up, and their deferral while a link is down.
#include <algorithm>
#include <memory>
#include <thread>

#include "Circle.h"
#include "ServiceNotify.h"
#include "TransportLayer.h"
#include "Utilities.h"

namespace startup {

// Wait in ms that init_cdte() returns from its canister status step. The first power command goes
// out at least 5 s after a good status for FIRST and 2 s after it for other variants.
uint32_t cdte_first_wait_ms(BUILD_VARIANT variant) { return variant == BUILD_VARIANT::FIRST ? 5000 : 2000; }

// Rows hold the text printed beforehand, the command code and the wait after it in ms. init_cdte()
// turns them into steps in this order. The waits add up to 30000 ms for FIRST (10000 + 4 * 5000)
// and to 12000 ms otherwise (6 * 2000), where 0x19 is sent as well, between 0x13 and 0x11.
std::vector<Step> cdte_power_sequence(BUILD_VARIANT variant) {
    if (variant == BUILD_VARIANT::FIRST) {
        return {{"", 0x09, 10000}, {"", 0x0A, 5000}, {"", 0x0B, 5000}, {"", 0x13, 5000}, {"", 0x11, 5000}};
    }
    return {{"", 0x09, 2000},  {"trying new write...\n", 0x0A, 2000}, {"", 0x0B, 2000},
            {"", 0x13, 2000}, {"", 0x19, 2000},                       {"", 0x11, 2000}};
}

// Byte i of the status stands for canister i + 1, and nonzero means present: {1, 0, 2, 1} abandons
// the second canister alone. Bytes past the fourth are ignored. With fewer than four bytes
// status[i] could read past the end, so all four canisters come back abandoned.
std::array<uint8_t, 4> canister_states(const std::vector<uint8_t>& status) {
    std::array<uint8_t, 4> states{};
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (status.size() <= 3) {
            states[i] = schedule::STATE_ABANDONED;
        } else {
            states[i] = status[i] != 0 ? schedule::STATE_PRESENT : schedule::STATE_ABANDONED;
        }
    }
    return states;
}

}  // namespace startup

// The order counts: the cdte and cmos sequences share LINK::BRIDGE, so a deferred cdte sequence
// must already be in the list when cmos starts. Clearing the list first drops leftovers of an
// earlier call, which would hold back the new sequences and send their own commands too.
void Circle::init_systems() {
    deferred.clear();
    init_housekeeping();
    init_timepix();
    init_cdte();
    init_cmos();
}

// Runs the sequence now while its link is up. A sequence behind an earlier
// one on the same link waits for it, so that the order stays as it is.
void Circle::start_sequence(Sequence sequence) {
    const bool queued_behind = std::any_of(deferred.begin(), deferred.end(),
                                           [&](const Sequence& other) { return other.holds(sequence); });
    // Blocks the caller through each step and its wait. A failed step ends the loop without moving
    // sequence.next, so the deferred sequence later resumes at that same step and does not resend
    // the finished ones.
    while (!queued_behind && !sequence.done()) {
        if (!run_step(sequence)) {
            break;
        }
        // What is left of the wait now, not the full wait. It can be slightly negative after a
        // step with a wait of 0, hence the clamp to 0 below.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(sequence.not_before -
                                                                                std::chrono::steady_clock::now());
        // run_step() has already advanced next, so it equals the number of finished steps: 1 of 5
        // after the first housekeeping command.
        service_notify::startup_step(sequence.name, sequence.next, sequence.steps.size(),
                                     std::max(wait, std::chrono::milliseconds(0)));
        // Sleeps after the last step too, so the next system's start-up begins only once this one
        // has settled.
        std::this_thread::sleep_until(sequence.not_before);
    }
    if (!sequence.done()) {
        const LinkState& state = transport->link(sequence.link);
        if (sequence.awaiting_answer) {
            utilities::error_print("start-up of " + sequence.name + " deferred: a step got no answer on " +
                                   links::label(state) + "; it is tried again from the cycle\n");
        } else {
            utilities::error_print("start-up of " + sequence.name + " deferred: " + links::label(state) +
                                   " is down; it runs from the cycle once the link is back\n");
        }
        // The move must come last, since the messages above still use the name and link. The list
        // entry keeps next and not_before, which is all that advance_deferred_startup() needs to
        // carry on.
        deferred.push_back(std::move(sequence));
    }
}

// Tries the step at sequence.next once and returns true only if it gave a wait. Otherwise next and
// not_before stay as they are and a later call repeats the step. The sequence must not be done,
// because next is used as an index without a check; both callers test done() first.
bool Circle::run_step(Sequence& sequence) {
    if (!transport->link_up(sequence.link)) {
        return false;
    }
    const auto wait = sequence.steps[sequence.next]();
    // The link is asked again because it may have dropped during the step. A failure with the link
    // still up means the device gave no usable answer; with the link down it is an outage.
    // start_sequence() picks its message by this flag.
    sequence.awaiting_answer = !wait && transport->link_up(sequence.link);
    if (!wait) {
        return false;
    }
    ++sequence.next;
    // The wait runs from the end of the step, so the time spent on the exchange does not shorten
    // it.
    sequence.not_before = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wait);
    return true;
}

// Matches by system name against the list each deferred sequence carries. A deferred cdte sequence
// therefore makes cdtede and all of cdte1 to cdte4 pending, although its commands go to cdtede
// alone.
bool Circle::startup_pending(const System& system) const {
    for (const auto& sequence : deferred) {
        if (std::find(sequence.systems.begin(), sequence.systems.end(), system.name) != sequence.systems.end()) {
            return true;
        }
    }
    return false;
}

// Makes one pass over the deferred sequences without sleeping, unlike start_sequence(). A step
// whose wait is still running is left for a later call, so this has to be called again and again
// until the list is empty.
void Circle::advance_deferred_startup() {
    for (auto it = deferred.begin(); it != deferred.end();) {
        Sequence& sequence = *it;
        // Looks only at entries before this one. List order is thus the order of sending on a
        // shared link, and a finished entry, once erased, no longer holds back the ones after it.
        const bool behind =
            std::any_of(deferred.begin(), it, [&](const Sequence& other) { return other.holds(sequence); });
        // For housekeeping, 0x06 (wait 0) and 0x07 (wait 1000) go out in one call. The loop then
        // stops, since not_before lies a second ahead, and 0x04, 0x05 and 0x28 follow in a later
        // call.
        if (!behind && std::chrono::steady_clock::now() >= sequence.not_before) {
            // Steps with no wait between them go together, as at start-up.
            while (!sequence.done() && run_step(sequence) && sequence.not_before <= std::chrono::steady_clock::now()) {
            }
        }
        if (sequence.done()) {
            utilities::debug_print("deferred start-up of " + sequence.name + " done\n");
            // The next sequence on this link keeps the last step's wait.
            for (auto later = std::next(it); later != deferred.end(); ++later) {
                // Only the first later sequence on the link needs the wait, as any others are held
                // behind it. If cdte ends with a 2000 ms wait, cmos sends nothing for those 2 s
                // even though cdte has left the list.
                if (later->link == sequence.link) {
                    later->not_before = std::max(later->not_before, sequence.not_before);
                    break;
                }
            }
            // erase() gives the following entry, so this branch must not advance the iterator. The
            // reference sequence is invalid from here on.
            it = deferred.erase(it);
        } else {
            ++it;
        }
    }
}

void Circle::init_housekeeping() {
    utilities::debug_print("\ninitializing housekeeping system\n");
    SystemManager* housekeeping = get_sys_man_for_name("housekeeping");
    if (housekeeping == nullptr) {
        return;
    }
    Sequence sequence{"housekeeping", LINK::HOUSEKEEPING, {"housekeeping"}, {}, 0, {}};
    // Pairs of command code and wait after it in ms. Only 0x07 is followed by a pause.
    for (const auto& [code, wait] : std::vector<std::pair<uint8_t, uint32_t>>{
             {0x06, 0}, {0x07, 1000}, {0x04, 0}, {0x05, 0}, {0x28, 0}}) {
        // Code and wait are copied into the closure because the step may run from the cycle, long
        // after this temporary list is gone.
        sequence.steps.push_back([this, housekeeping, code = code, wait = wait]() -> std::optional<uint32_t> {
            send_command(*housekeeping, code);
            // The reply is not looked at: the step counts as done if the link is up after the
            // send. If the link is down the same code is sent again later.
            return link_up_for(*housekeeping) ? std::optional<uint32_t>(wait) : std::nullopt;
        });
    }
    start_sequence(std::move(sequence));
}

void Circle::init_timepix() {
    utilities::debug_print("\ninitializing timepix system\n");
    SystemManager* timepix = get_sys_man_for_name("timepix");
    if (timepix == nullptr) {
        return;
    }
    // A closed port is only reported. The sequence is started regardless, and run_step() decides
    // by the link state whether the ping goes out.
    if (!transport->local_serial_port.is_open()) {
        utilities::error_print("timepix uart port failed to open! Will try to talk to it anyway.");
    }
    Sequence sequence{"timepix", LINK::TIMEPIX, {"timepix"}, {}, 0, {}};
    sequence.steps.push_back([this, timepix]() -> std::optional<uint32_t> {
        utilities::debug_print("\tsending ping...\n");
        const auto reply = send_command(*timepix, 0x80);
        // Tested before the reply, so that a lost link leads to a retry and is not taken for a
        // silent device.
        if (!link_up_for(*timepix)) {
            return std::nullopt;
        }
        // Only an answer sets STATE_UP. Silence on a working link leaves the state alone and still
        // finishes the step, so the ping is not repeated.
        if (!reply.empty()) {
            utilities::debug_print("got response from timepix: ");
            utilities::hex_print(reply);
            timepix->system_state = schedule::STATE_UP;
        } else {
            utilities::error_print("got no response from timepix. Will try to talk to it anyway.");
        }
        return 0;
    });
    start_sequence(std::move(sequence));
}

void Circle::init_cdte() {
    utilities::debug_print("\ninitializing cdte system\n");
    SystemManager* electronics = get_sys_man_for_name("cdtede");
    if (electronics == nullptr) {
        return;
    }
    Sequence sequence{"cdte", LINK::BRIDGE, {"cdtede", "cdte1", "cdte2", "cdte3", "cdte4"}, {}, 0, {}};
    // A status that could not be read (no reply in time, a refused one, the
    // bridge gone) says nothing about the canisters: it is read again, one
    // exchange per cdtede slice, until a verified reply says which are
    // there. Only such a reply abandons a canister.
    auto unread = std::make_shared<uint64_t>(0);
    // The count sits behind a shared pointer so that it survives retries and moves or copies of
    // the step.
    sequence.steps.push_back([this, electronics, unread]() -> std::optional<uint32_t> {
        utilities::debug_print("checking canister status...\n");
        const auto reply = send_command(*electronics, 0x8A);
        if (reply.empty()) {
            // Only the first failed read is logged, so retries do not flood the log; the total is
            // given once a read succeeds.
            if ((*unread)++ == 0) {
                utilities::error_print("canister status could not be read from " + electronics->system.name +
                                       "; it is read again in later " + electronics->system.name + " slices\n");
            }
            return std::nullopt;
        }
        if (*unread != 0) {
            utilities::error_print("canister status read from " + electronics->system.name + " after " +
                                   std::to_string(*unread) + " reads that could not be\n");
        }
        const auto status = transport->get_reply_data(reply, electronics->system.hex);
        utilities::debug_print("canisters status: ");
        utilities::hex_print(status);
        const auto states = startup::canister_states(status);
        if (status.size() <= 3) {
            utilities::error_print("got too-short canister status reply! Abandoning CdTe.\n");
        }
        for (std::size_t i = 0; i < states.size(); ++i) {
            // Indices 0 to 3 become the names cdte1 to cdte4. A canister without a manager is
            // skipped.
            SystemManager* canister = get_sys_man_for_name("cdte" + std::to_string(i + 1));
            if (canister != nullptr) {
                canister->system_state = states[i];
                // A short reply has had its own message above, so the line per canister is kept
                // for a real zero byte.
                if (states[i] == schedule::STATE_ABANDONED && status.size() > 3) {
                    utilities::error_print(canister->system.name + " is absent by its status; abandoned\n");
                }
            }
        }
        return startup::cdte_first_wait_ms(variant);
    });
    for (const auto& step : startup::cdte_power_sequence(variant)) {
        // The step is captured by value, since the vector it comes from ends with this loop.
        sequence.steps.push_back([this, electronics, step]() -> std::optional<uint32_t> {
            if (!step.message_before.empty()) {
                utilities::debug_print(step.message_before);
            }
            send_command(*electronics, step.code);
            return link_up_for(*electronics) ? std::optional<uint32_t>(step.wait_after_ms) : std::nullopt;
        });
    }
    start_sequence(std::move(sequence));
}

void Circle::init_cmos() {
    utilities::debug_print("\ninitializing cmos system\n");
    SystemManager* cameras[] = {get_sys_man_for_name("cmos1"), get_sys_man_for_name("cmos2")};
    for (SystemManager* camera : cameras) {
        if (camera != nullptr) {
            // Set before any exchange, and a camera that fails to answer below keeps this state.
            camera->system_state = schedule::STATE_UP;
        }
    }
    Sequence sequence{"cmos", LINK::BRIDGE, {"cmos1", "cmos2"}, {}, 0, {}};
    for (SystemManager* camera : cameras) {
        if (camera == nullptr) {
            continue;
        }
        // Only the second camera's answer is followed by a settling wait.
        const bool settles = camera == cameras[1];
        sequence.steps.push_back([this, camera, settles]() -> std::optional<uint32_t> {
            const std::string& name = camera->system.name;
            utilities::debug_print("checking " + name + " status...\n");
            const auto reply = send_command(*camera, 0xA0);
            if (!link_up_for(*camera)) {
                return std::nullopt;
            }
            // Three bytes or fewer, an empty reply included, count as no answer. The step is still
            // done, with no wait, so one silent camera does not hold up the other.
            if (reply.size() > 3) {
                const auto linetime = transport->get_reply_data(reply, camera->system.hex);
                utilities::debug_print(name + " linetime: ");
                utilities::hex_print(linetime);
                return settles ? 2000u : 0u;
            }
            utilities::error_print("could not receive from " + name + ".\n");
            return 0u;
        });
    }
    // With neither camera configured there are no steps, and nothing is started or reported.
    if (!sequence.steps.empty()) {
        start_sequence(std::move(sequence));
    }
}

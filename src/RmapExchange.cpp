// The checked RMAP exchange on the bridge and the confirmed write.
#include "RmapExchange.h"

#include <thread>

#include "Utilities.h"

using std::to_string;

namespace {

constexpr auto PAUSE_AFTER_BAD_WRITE_REPLY = std::chrono::milliseconds(100);

}  // namespace

std::string RmapCounters::to_string() const {
    return "RmapCounters::\n\texchanges \t\t= " + std::to_string(exchanges) + "\n\twrites_confirmed \t= " +
           std::to_string(writes_confirmed) + "\n\tretries \t\t= " + std::to_string(retries) + "\n";
}

RmapExchange::RmapExchange(StreamLink& bridge) : bridge_(bridge) {}

bool RmapExchange::send(SystemManager& manager, const std::vector<uint8_t>& command) {
    return bridge_.send_request(manager, command) == LinkResult::ok;
}

// One RMAP exchange on the bridge: what is waiting from earlier exchanges is
// drained, the command sent, and its reply read and checked against it. An
// attempt that brings nothing, a reply that is not the answer, or an error
// status, sends the command again: a read changes nothing on the target, and
// a reply lost on the way would otherwise cost the whole frame. A late reply
// to the earlier send is drained, or refused by its length and header, so it
// cannot pass for another command's. At most the system's attempts.
bool RmapExchange::read(SystemManager& manager, const std::vector<uint8_t>& command, ReplyBuffer& reply) {
    const SpaceWire* link = manager.system.spacewire;
    rmap::ReplyExpectation expected;
    if (link == nullptr || !rmap::expectation_for(command, link->target_path_address.size(),
                                                  link->reply_path_address.size(), expected)) {
        utilities::error_print("cannot tell what reply " + manager.system.name + " owes its request\n");
        return false;
    }
    const LinkLimits limits = limits_for(manager.timing);
    const std::size_t size = expected.reply_size();
    for (unsigned i = 0; i < limits.attempts; ++i) {
        if (i > 0) ++counters.retries;
        if (!send(manager, command)) {
            return false;
        }
        reply.resize(size);
        const StreamLink::Received received = bridge_.receive(reply.data(), size, false, limits.read);
        reply.resize(received.result == LinkResult::timed_out ? 0 : received.count);
        if (reply.empty()) {
            ++manager.counters.timeouts;
            utilities::error_print("TransportLayerMachine::read() attempt " + to_string(i) + " failed.\n");
        } else if (const rmap::ReplyCheck check = rmap::check_reply(reply.data(), reply.size(), expected);
                   !check.answers) {
            ++manager.counters.bad_replies;
            utilities::error_print("refused reply of " + to_string(reply.size()) + " B from " + manager.system.name +
                                   " on " + links::label(bridge_.state()) + ", attempt " + to_string(i) + ": " +
                                   check.problem + "\n");
        } else if (check.status != 0) {
            ++manager.counters.status_errors;
            utilities::error_print(manager.system.name + " answered with RMAP status " + to_string(check.status) +
                                   " on attempt " + to_string(i) + "\n");
        } else {
            ++counters.exchanges;
            return true;
        }
        if (!bridge_.up()) {
            break;
        }
    }
    utilities::error_print("All TransportLayerMachine::read() attempts failed!\n");
    return false;
}

// Reads are taken only as a valid reply to what was sent, else nothing;
// writes without the reply bit are only sent.
std::vector<uint8_t> RmapExchange::transaction(SystemManager& manager, const Command& command,
                                               const std::vector<uint8_t>& packet) {
    SpaceWire* link = manager.system.spacewire;
    if (link == nullptr) {
        utilities::error_print("require spacewire interface to command " + manager.system.name + "\n");
        return {};
    }
    if (!command.read) {
        return confirmed_write(manager, command, packet, link);
    }
    utilities::debug_print("sending ");
    utilities::spw_print(packet, link);
    ReplyBuffer reply;
    if (!read(manager, packet, reply)) {
        utilities::error_print("got wrong reply size!\n");
        return {};
    }
    return std::vector<uint8_t>(reply.begin(), reply.end());
}

// A write is confirmed by the RMAP status of its reply and repeated up to
// WRITE_MAX_ATTEMPTS times. After an attempt that brought nothing back the
// command is only read for again, not resent: it may still be on its way.
std::vector<uint8_t> RmapExchange::confirmed_write(SystemManager& manager, const Command& command,
                                                   const std::vector<uint8_t>& packet, SpaceWire* link) {
    std::vector<uint8_t> reply;
    bool resend = true;
    rmap::ReplyExpectation reply_expected;
    const bool checkable = rmap::expectation_for(packet, link->target_path_address.size(),
                                                 link->reply_path_address.size(), reply_expected);
    for (unsigned i = 0; i < WRITE_MAX_ATTEMPTS;) {
        if (i > 0) ++counters.retries;
        if (resend) {
            utilities::debug_print("sending ");
            utilities::spw_print(packet, link);
            send(manager, packet);
        }
        if (!command.check_spw_replies()) {
            return {};
        }
        const unsigned expected = expected_reply_length(command, link);
        utilities::debug_print("\texpecting reply of length " + to_string(expected) + " B...\n");
        reply.resize(expected);
        const unsigned n = bridge_.read(reply, manager);
        reply.resize(n);
        if (reply.size() != expected) {
            utilities::error_print("got wrong reply size (" + to_string(n) + " B) on try " + to_string(i) + "!\n");
            // Nothing more can come over a connection that has gone, and
            // what came before is no confirmation.
            if (!bridge_.up()) {
                reply.clear();
                break;
            }
            ++i;
            resend = n != 0;
            std::this_thread::sleep_for(PAUSE_AFTER_BAD_WRITE_REPLY);
            continue;
        }
        utilities::hex_print(reply);
        // A reply of the right length that does not answer this write (a
        // late one, a corrupted one) confirms nothing.
        const auto check = rmap::check_reply(reply.data(), reply.size(), reply_expected);
        if (!checkable || !check.answers) {
            ++manager.counters.bad_replies;
            utilities::error_print("refused write reply from " + manager.system.name + " on try " + to_string(i) +
                                   ": " + (checkable ? check.problem : "command frame too short") + "\n");
            ++i;
            resend = true;
            continue;
        }
        if (check.status == 0) {
            ++counters.writes_confirmed;
            break;
        }
        ++manager.counters.status_errors;
        utilities::error_print("SpaceWire status not confirmed (status == " + to_string(check.status) +
                               ")! Retrying write.\n");
        ++i;
        resend = true;
    }
    return reply;
}

unsigned RmapExchange::expected_reply_length(const Command& command, const SpaceWire* link) {
    if (command.read) {
        return link ? link->static_header_size + link->static_footer_size + command.spw_reply_length : 0;
    }
    return command.check_spw_replies() ? command.spw_reply_length + rmap::BRIDGE_HEADER_BYTES : 0;
}

// The checked RMAP exchange on the bridge and the confirmed write.
#include "RmapExchange.h"

#include <algorithm>
#include <thread>

#include "Utilities.h"

using std::to_string;

namespace {

constexpr auto PAUSE_AFTER_BAD_WRITE_REPLY = std::chrono::milliseconds(100);

}  // namespace

std::string RmapCounters::to_string() const {
    return "RmapCounters::\n\texchanges \t\t= " + std::to_string(exchanges) + "\n\twrites_confirmed \t= " +
           std::to_string(writes_confirmed) + "\n\tretries \t\t= " + std::to_string(retries) +
           "\n\tstale_replies \t\t= " + std::to_string(stale_replies) + "\n";
}

RmapExchange::RmapExchange(StreamLink& bridge) : bridge_(bridge) {}

std::vector<uint8_t> RmapExchange::send(SystemManager& manager, const std::vector<uint8_t>& command) {
    const SpaceWire* link = manager.system.spacewire;
    std::vector<uint8_t> stamped = command;
    if (link == nullptr || !rmap::stamp_transaction(stamped, link->target_path_address.size(),
                                                    link->reply_path_address.size(), next_transaction_)) {
        utilities::error_print("not sending " + to_string(command.size()) + " B to " + manager.system.name +
                               ": no RMAP command with a sound header CRC to stamp\n");
        return {};
    }
    ++next_transaction_;
    if (bridge_.send_request(manager, stamped) != LinkResult::ok) {
        return {};
    }
    return stamped;
}

bool RmapExchange::expectation(SystemManager& manager, const std::vector<uint8_t>& sent,
                               rmap::ReplyExpectation& expected) {
    const SpaceWire* link = manager.system.spacewire;
    if (link == nullptr ||
        !rmap::expectation_for(sent, link->target_path_address.size(), link->reply_path_address.size(), expected)) {
        utilities::error_print("cannot tell what reply " + manager.system.name + " owes its request\n");
        return false;
    }
    return true;
}

// The bridge header comes first: its length says how much belongs to this
// reply. A reply of the expected length is read whole; one of another
// length is judged by its RMAP header, and when that is a stale reply (the
// answer to another kind of command) it is read off whole and the wait goes
// on for what follows it. Anything else is refused, with what has come of
// it, and the next request's drain clears the rest.
//
// The first receive asks for the whole expected reply at once, so a reply
// that has come whole costs one receive. Only a frame shorter than that can
// have been read past; the bytes past its end are the start of the next
// frame and are kept for it. Once a frame's header is in, no read goes
// past its end.
RmapExchange::Awaited RmapExchange::await_reply(SystemManager& manager, const rmap::ReplyExpectation& expected,
                                                ReplyBuffer& reply, rmap::ReplyCheck& check,
                                                std::chrono::milliseconds limit) {
    using std::chrono::steady_clock;
    constexpr std::size_t HEAD = rmap::BRIDGE_HEADER_BYTES;
    const auto deadline = steady_clock::now() + limit;
    const std::size_t size = std::max(expected.reply_size(), HEAD);
    const auto left = [&] { return std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()); };
    // reply[0, have) has come: the frame being judged and, after a frame
    // shorter than the expected reply, the start of the one behind it.
    std::size_t have = 0;
    Awaited ended = Awaited::timed_out;
    // At least `least` bytes in, reading no further than `most`; false when
    // they did not come (`reply` then holds what did, empty when timed out).
    const auto fill = [&](std::size_t least, std::size_t most) {
        if (reply.size() < most) reply.resize(most);
        while (have < least) {
            const Arrival arrival = have == 0 ? Arrival::awaited : Arrival::under_way;
            const StreamLink::Received got =
                left().count() > 0
                    ? bridge_.receive(reply.data() + have, most - have, least < most, left(), arrival)
                    : StreamLink::Received{};
            if (got.result != LinkResult::ok) {
                ended = got.result == LinkResult::timed_out ? Awaited::timed_out : Awaited::closed;
                reply.resize(ended == Awaited::timed_out ? 0 : have + got.count);
                return false;
            }
            have += got.count;
        }
        return true;
    };
    const auto report_stale = [&] {
        ++counters.stale_replies;
        ++manager.counters.stale_replies;
        const uint16_t id =
            static_cast<uint16_t>((reply[rmap::REPLY_TRANSACTION] << 8) | reply[rmap::REPLY_TRANSACTION + 1]);
        utilities::error_print("dropped stale reply on " + links::label(bridge_.state()) + " for " +
                               manager.system.name + ": transaction identifier " + to_string(id) + " where " +
                               to_string(expected.transaction) + " was awaited\n");
    };
    for (;;) {
        if (!fill(HEAD, size)) {
            return ended;
        }
        uint64_t length = 0;
        for (std::size_t i = 4; i < HEAD; ++i) length = (length << 8) | reply[i];
        const uint64_t whole = HEAD + length;
        if (whole == size) {
            if (!fill(size, size)) {
                return ended;
            }
            reply.resize(size);
            if (rmap::is_stale_reply(reply.data(), reply.size(), expected)) {
                report_stale();
                have = 0;
                continue;
            }
            check = rmap::check_reply(reply.data(), reply.size(), expected);
            if (!check.answers) {
                return Awaited::refused;
            }
            bridge_.settle();
            return Awaited::answered;
        }
        // Another length: its RMAP header (of a read reply, the longer) says
        // whether it is another command's answer.
        const std::size_t judged = static_cast<std::size_t>(std::min<uint64_t>(whole, rmap::READ_REPLY_DATA));
        if (whole >= rmap::WRITE_REPLY_BYTES) {
            if (!fill(judged, std::max(judged, have))) {
                return ended;
            }
            if (rmap::is_stale_reply(reply.data(), judged, expected)) {
                report_stale();
                if (have > whole) {
                    // Shorter than the expected reply, and read past: what
                    // follows it is the next frame's start.
                    const auto frame_end = reply.begin() + static_cast<std::ptrdiff_t>(whole);
                    std::copy(frame_end, reply.begin() + static_cast<std::ptrdiff_t>(have), reply.begin());
                    have -= static_cast<std::size_t>(whole);
                    continue;
                }
                // Read off in pieces, so a reply of any length costs no memory.
                for (uint64_t rest = whole - have; rest > 0;) {
                    const auto piece =
                        static_cast<std::size_t>(std::min<uint64_t>(rest, StreamLink::READ_SOME_MAX_BYTES));
                    have = 0;
                    if (!fill(piece, piece)) {
                        return ended;
                    }
                    rest -= piece;
                }
                have = 0;
                continue;
            }
        }
        reply.resize(whole >= rmap::WRITE_REPLY_BYTES ? judged : HEAD);
        check.answers = false;
        check.problem = "bridge header frames " + to_string(whole) + " bytes where " + to_string(size) +
                        " were expected";
        return Awaited::refused;
    }
}

// One RMAP exchange on the bridge: what is waiting from earlier exchanges is
// drained, the command sent with a new transaction identifier, and its reply
// read and checked against it. An attempt that brings nothing, a reply that
// is not the answer, or an error status, sends the command again: a read
// changes nothing on the target, and a reply lost on the way would otherwise
// cost the whole frame. The late reply to an earlier send carries that
// send's identifier and is dropped as stale. At most the system's attempts.
bool RmapExchange::read(SystemManager& manager, const std::vector<uint8_t>& command, ReplyBuffer& reply) {
    rmap::ReplyExpectation expected;
    if (!expectation(manager, command, expected)) {
        return false;
    }
    const LinkLimits limits = limits_for(manager.timing);
    for (unsigned i = 0; i < limits.attempts; ++i) {
        if (i > 0) ++counters.retries;
        const std::vector<uint8_t> sent = send(manager, command);
        if (sent.empty() || !expectation(manager, sent, expected)) {
            reply.clear();
            return false;
        }
        rmap::ReplyCheck check;
        const Awaited awaited = await_reply(manager, expected, reply, check, limits.read);
        if (reply.empty()) {
            ++manager.counters.timeouts;
            utilities::error_print("TransportLayerMachine::read() attempt " + to_string(i) + " failed.\n");
        } else if (awaited != Awaited::answered) {
            ++manager.counters.bad_replies;
            if (awaited == Awaited::closed) check = rmap::check_reply(reply.data(), reply.size(), expected);
            utilities::error_print("refused reply of " + to_string(reply.size()) + " B from " + manager.system.name +
                                   " on " + links::label(bridge_.state()) + ", attempt " + to_string(i) + ": " +
                                   check.problem + "\n");
            bridge_.closed_by_peer(manager);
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

bool RmapExchange::forward(SystemManager& manager, const std::vector<uint8_t>& command, bool reply_owed,
                           ForwardedReply* reply_out) {
    const std::vector<uint8_t> sent = send(manager, command);
    if (sent.empty()) {
        return false;
    }
    rmap::ReplyExpectation expected;
    if (!reply_owed || !expectation(manager, sent, expected)) {
        return true;
    }
    // Its answer goes nowhere, but is taken off the link within the
    // system's usual limits; one that comes later still is dropped as stale.
    const LinkLimits limits = limits_for(manager.timing);
    ReplyBuffer reply;
    rmap::ReplyCheck check;
    Awaited awaited = Awaited::timed_out;
    for (unsigned i = 0; i < limits.attempts; ++i) {
        awaited = await_reply(manager, expected, reply, check, limits.read);
        if (awaited != Awaited::timed_out || !bridge_.up()) {
            break;
        }
    }
    utilities::debug_print("\ttook " + to_string(reply.size()) + " B reply to the ground command off the link\n");
    if (reply_out != nullptr) {
        reply_out->came = awaited == Awaited::answered || awaited == Awaited::refused;
        reply_out->answers = awaited == Awaited::answered && check.answers && check.status == 0;
        reply_out->bytes.assign(reply.begin(), reply.end());
    }
    return true;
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
// command is only waited on again, not resent: its reply may still be on
// its way, and it keeps its identifier. Each wait is the system's attempts
// times its time-out.
std::vector<uint8_t> RmapExchange::confirmed_write(SystemManager& manager, const Command& command,
                                                   const std::vector<uint8_t>& packet, SpaceWire* link) {
    ReplyBuffer reply;
    bool resend = true;
    rmap::ReplyExpectation expected;
    bool checkable = false;
    const LinkLimits limits = limits_for(manager.timing);
    for (unsigned i = 0; i < WRITE_MAX_ATTEMPTS;) {
        if (i > 0) ++counters.retries;
        if (resend) {
            utilities::debug_print("sending ");
            utilities::spw_print(packet, link);
            const std::vector<uint8_t> sent = send(manager, packet);
            checkable = !sent.empty() && expectation(manager, sent, expected);
        }
        if (!command.check_spw_replies()) {
            return {};
        }
        utilities::debug_print("\texpecting reply of length " + to_string(expected_reply_length(command, link)) +
                               " B...\n");
        rmap::ReplyCheck check;
        Awaited awaited = Awaited::timed_out;
        reply.clear();
        for (unsigned wait = 0; checkable && awaited == Awaited::timed_out && wait < limits.attempts; ++wait) {
            awaited = await_reply(manager, expected, reply, check, limits.read);
        }
        const std::size_t reply_size = checkable ? expected.reply_size() : 0;
        if (awaited != Awaited::answered && reply.size() != reply_size) {
            bridge_.closed_by_peer(manager);
            utilities::error_print("got wrong reply size (" + to_string(reply.size()) + " B) on try " +
                                   to_string(i) + "!\n");
            // Nothing more can come over a connection that has gone, and
            // what came before is no confirmation.
            if (!bridge_.up()) {
                reply.clear();
                break;
            }
            ++i;
            resend = !reply.empty() || !checkable;
            std::this_thread::sleep_for(PAUSE_AFTER_BAD_WRITE_REPLY);
            continue;
        }
        utilities::hex_print(std::vector<uint8_t>(reply.begin(), reply.end()));
        // A reply that does not answer this write (a corrupted one, one for
        // another initiator) confirms nothing.
        if (awaited == Awaited::refused) {
            ++manager.counters.bad_replies;
            utilities::error_print("refused write reply from " + manager.system.name + " on try " + to_string(i) +
                                   ": " + check.problem + "\n");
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
    return std::vector<uint8_t>(reply.begin(), reply.end());
}

unsigned RmapExchange::expected_reply_length(const Command& command, const SpaceWire* link) {
    if (command.read) {
        return link ? link->static_header_size + link->static_footer_size + command.spw_reply_length : 0;
    }
    return command.check_spw_replies() ? command.spw_reply_length + rmap::BRIDGE_HEADER_BYTES : 0;
}

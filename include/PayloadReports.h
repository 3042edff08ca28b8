// The program's reports on their way down: each STATUS, VERIFY and EVENT
// that its settings turn on becomes one downlink packet from the program's
// own system, stamped with the slice's time and its type's sequence count,
// and is handed to the downlink (the sink). Events pass the per-cycle flood
// limit first, and so do the VERIFY reports of refused datagrams: a flood
// of garbage on the uplink costs the downlink a bounded few reports a
// cycle, while every stage of an accepted command always goes down.
// Nothing here prints through the error print, so an event can never raise
// another; one raised while an event is being built is counted and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Buffers.h"
#include "CommandVerification.h"
#include "EventLimiter.h"
#include "PayloadTelemetry.h"

class TransportLayerMachine;

class PayloadReports {
public:
    using Sink = std::function<void(DownlinkBufferElement&&)>;

    // Refused datagrams reported in one cycle; the rest are counted (STATUS
    // counts every refusal by reason) and go down as one "N refusal reports
    // suppressed" event. Far more than an operator's mistakes come to in a
    // cycle, far less than the 64 a slice a flood could otherwise cost.
    static constexpr unsigned REFUSAL_REPORTS_PER_CYCLE = 16;

    // own: the program's system (the "formatter" entry), not owned;
    // max_packet_size: the ground's max_payload_bytes.
    PayloadReports(const TelemetrySettings& settings, System& own, uint32_t max_packet_size, Sink sink);

    const TelemetrySettings settings;
    // The record of ground commands, for the uplink path to keep.
    CommandVerification commands;

    // The time stamp every report carries until the next call.
    void set_time_stamp(uint32_t time_stamp) { slice_time = time_stamp; }
    // The system a printed fault concerns: the one whose slice runs; none
    // (the program's own code) outside the slices.
    void set_subject(std::optional<uint8_t> code) { subject = code; }
    // A report of the error or warning print, as an event of the subject.
    bool printed(uint8_t severity, const std::string& text) {
        return event(severity, subject ? *subject : own.hex, text);
    }

    // Each sends when its kind is on; false when it was not sent (off,
    // limited, or too big for a packet, which is counted). A refusal is
    // limited, the other stages never.
    bool status(telemetry::Status status);
    bool verify(telemetry::Verify verify);
    bool event(uint8_t severity, uint8_t system_code, const std::string& text);
    // The cycle is over: the flood limits start again, and what they held
    // back goes down as one "N events suppressed" event and one "N refusal
    // reports suppressed" event (when events are on; the latter within the
    // new cycle's event limit).
    void cycle_done();

    uint64_t sent = 0;
    uint64_t too_big = 0;          // payloads that did not fit max_packet_size
    uint64_t events_reentered = 0;  // events raised while one was being built
    uint64_t events_suppressed() const { return limiter.suppressed_total(); }
    uint64_t refusals_suppressed() const { return refusal_limiter.suppressed_total(); }

private:
    System& own;
    uint32_t max_packet_size;
    Sink sink;
    telemetry::SequenceCounts sequences;
    EventLimiter limiter;
    EventLimiter refusal_limiter{REFUSAL_REPORTS_PER_CYCLE};
    uint32_t slice_time = 0;
    std::optional<uint8_t> subject;
    bool building_event = false;

    bool send(REPORT_TYPE type, std::vector<uint8_t> payload);
    bool send_event(uint8_t severity, uint8_t system_code, const std::string& text);
};

// The reports the settings turn on, wired as the program runs them: into
// the transport (VERIFY from the uplink path, every report onto the
// downlink queue) and the error print (EVENT), the start-up's
// configuration warnings going down as the first events. Null, with
// nothing wired, when the settings turn no report on: the downlink is then
// what it is without the "telemetry" object. The caller keeps the reports
// while the transport runs, and unhooks the error print
// (utilities::set_event_hook(nullptr)) before they go.
std::unique_ptr<PayloadReports> attach_payload_reports(const TelemetrySettings& settings, System& own,
                                                       uint32_t max_packet_size, TransportLayerMachine& transport,
                                                       const std::vector<std::string>& warnings);

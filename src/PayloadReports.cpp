// Building the program's report packets and handing them to the downlink.
#include "PayloadReports.h"

#include <ctime>
#include <utility>

#include "TransportLayer.h"
#include "Utilities.h"

// Turns status figures, command verifications and events into single-packet downlink elements,
// each kind under its own setting. status(), verify() and event() first drop what is switched off
// or over a limit and only then take the type's next sequence number, so a report held back leaves
// no gap. The telemetry functions build the payload, and send() passes it to the sink, which
// attach_payload_reports() points at the transport. The reports share slice_time as their time
// stamp, so it has to be set before they are sent. cycle_done() closes a cycle and reports what
// the limits held back.
PayloadReports::PayloadReports(const TelemetrySettings& settings, System& own, uint32_t max_packet_size, Sink sink)
    : settings(settings),
      own(own),
      max_packet_size(max_packet_size),
      sink(std::move(sink)),
      limiter(settings.events_per_cycle) {}

bool PayloadReports::send(REPORT_TYPE type, std::vector<uint8_t> payload) {
    // The limit is on the whole packet, header included. The caller has already taken a sequence
    // number, so a refusal here shows as a gap in that type's count.
    if (payload.size() + DownlinkBufferElement::HEADER_SIZE > max_packet_size) {
        // Counted, not printed: a print here could raise an event in turn.
        ++too_big;
        return false;
    }
    DownlinkBufferElement element;
    element.system = &own;
    element.max_packet_size = max_packet_size;
    element.packets_per_frame = 1;
    element.this_packet_index = 1;
    element.type = static_cast<RING_BUFFER_TYPE_OPTIONS>(type);
    element.payload = std::move(payload);
    if (sink) sink(std::move(element));
    ++sent;
    return true;
}

bool PayloadReports::status(telemetry::Status status) {
    if (!settings.status) return false;
    status.time_stamp = slice_time;
    status.sequence = sequences.next(REPORT_TYPE::STATUS);
    return send(REPORT_TYPE::STATUS, telemetry::status_payload(status));
}

bool PayloadReports::verify(telemetry::Verify verify) {
    if (!settings.command_reports) return false;
    // Only refusals are limited; the other stages go down however many there are.
    if (verify.stage == VERIFY_STAGE::REFUSED && !refusal_limiter.admit()) return false;
    verify.time_stamp = slice_time;
    verify.sequence = sequences.next(REPORT_TYPE::VERIFY);
    return send(REPORT_TYPE::VERIFY, telemetry::verify_payload(verify));
}

bool PayloadReports::send_event(uint8_t severity, uint8_t system_code, const std::string& text) {
    telemetry::Event event;
    event.time_stamp = slice_time;
    event.sequence = sequences.next(REPORT_TYPE::EVENT);
    event.severity = severity;
    event.system_code = system_code;
    // The console's line end is not part of the text.
    event.text = text;
    while (!event.text.empty() && (event.text.back() == '\n' || event.text.back() == '\r')) event.text.pop_back();
    return send(REPORT_TYPE::EVENT, telemetry::event_payload(event));
}

bool PayloadReports::event(uint8_t severity, uint8_t system_code, const std::string& text) {
    if (!settings.events) return false;
    // A print made while an event is built or queued would come back here through the hook and
    // recurse. The check stands before the limiter, so such a call uses up no admission.
    if (building_event) {
        ++events_reentered;
        return false;
    }
    if (!limiter.admit()) return false;
    building_event = true;
    const bool ok = send_event(severity, system_code, text);
    building_event = false;
    return ok;
}

void PayloadReports::cycle_done() {
    // Restarted even with events off, because VERIFY reports have their own setting.
    const uint64_t refusals_held = refusal_limiter.restart();
    if (!settings.events) return;
    const std::string notice = limiter.next_cycle();
    // Goes past the limiter, whereas the refusal notice below has to be admitted by it.
    if (!notice.empty()) send_event(telemetry::SEVERITY_WARNING, own.hex, notice);
    if (refusals_held > 0) {
        event(telemetry::SEVERITY_WARNING, own.hex, suppressed_notice(refusals_held, "refusal report"));
    }
}

std::unique_ptr<PayloadReports> attach_payload_reports(const TelemetrySettings& settings, System& own,
                                                       uint32_t max_packet_size, TransportLayerMachine& transport,
                                                       const std::vector<std::string>& warnings) {
    if (!settings.any()) {
        return nullptr;
    }
    auto reports = std::make_unique<PayloadReports>(
        settings, own, max_packet_size,
        [&transport](DownlinkBufferElement&& element) { transport.queue_downlink(std::move(element)); });
    reports->set_time_stamp(static_cast<uint32_t>(std::time(nullptr)));
    // The transport and the event hook keep this raw pointer, so the returned object must outlive
    // their use of it. Moving the unique_ptr does not change the address.
    transport.set_reports(reports.get());
    PayloadReports* const hooked = reports.get();
    utilities::set_event_hook(
        [hooked](uint8_t severity, const std::string& text) { hooked->printed(severity, text); });
    // Printed before the downlink existed: they go down now.
    for (const auto& warning : warnings) {
        reports->printed(telemetry::SEVERITY_WARNING, "configuration warning: " + warning);
    }
    return reports;
}

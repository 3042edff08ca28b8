// The archive's packed samples: one reply part's decoded values in one BLOB,
// built here for the writer and read back here for every reader.
//
// The archive keeps one `part_samples` row per decoded reply part rather
// than one row per value: a fast downlink decodes some 280,000 values a
// second, and a row (and two index entries) for each cost SQLite more than
// a core. The row's `part` names, in `part_parameters`, the parameters its
// BLOB holds and in which order, so an archive is read without the
// dictionary file.
//
// The BLOB is SAMPLE_SIZE bytes per parameter, in the part's order
// (position p at p * SAMPLE_SIZE), big-endian:
//
//   offset  size  field
//   0       8     raw          two's complement integer
//   8       8     engineering  IEEE 754 binary64
//   16      1     state        0 nominal, 1 yellow_low, 2 yellow_high, 3 red_low, 4 red_high
//
// Readers see the values one row per sample through the connection's
// temporary view `parameters` (run, t, name, raw, engineering, state, and
// part_row, position for the recorded order), which attach_parameters_view
// sets up with the SQL functions sample_raw, sample_engineering and
// sample_state(samples, position).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Telemetry.h"

struct sqlite3;

namespace ground {

constexpr std::size_t SAMPLE_RAW = 0;
constexpr std::size_t SAMPLE_ENGINEERING = 8;
constexpr std::size_t SAMPLE_STATE = 16;
constexpr std::size_t SAMPLE_SIZE = 17;

// Appends count samples to bytes in the layout above.
void pack_samples(const ParameterSample* samples, std::size_t count, std::vector<uint8_t>& bytes);

struct PackedSample {
    int64_t raw = 0;
    double engineering = 0;
    AlarmState state = AlarmState::nominal;
};

// The sample at position in a BLOB of size bytes; nothing when the BLOB
// does not hold that position or its state is no known one (an archive is
// outside input).
std::optional<PackedSample> unpack_sample(const uint8_t* bytes, std::size_t size, int64_t position);

// Sets up the sample functions and the view `parameters` on a reading
// connection, for an archive of the current layout or of the first one (a
// row per sample, in a table of that name). False with *error when SQLite
// refuses; an archive of neither (or not one at all) gets no view.
bool attach_parameters_view(sqlite3* db, std::string* error);

}  // namespace ground

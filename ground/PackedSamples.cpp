// Building and reading the archive's packed samples, and the readers' view of them.
#include "PackedSamples.h"

#include <sqlite3.h>

#include <cstring>

namespace ground {

namespace {

// Packs decoded parameter samples into fixed 17-byte records and lets SQL read them back as rows.
// pack_samples appends the records; unpack_sample is the one place where they are checked and
// decoded. attach_parameters_view registers three SQL functions on a connection, then creates the
// temporary view, whose columns call them when the archive is packed. Each such call goes through
// argument_sample to unpack_sample, so a record that cannot be read yields NULL columns and not an
// error.
constexpr uint8_t LAST_STATE = static_cast<uint8_t>(AlarmState::red_high);

void put_big_endian(uint64_t value, std::vector<uint8_t>& bytes) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

uint64_t get_big_endian(const uint8_t* bytes) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
    return value;
}

// The sample a function's (samples, position) arguments name, if any.
std::optional<PackedSample> argument_sample(sqlite3_value** arguments) {
    if (sqlite3_value_type(arguments[0]) != SQLITE_BLOB) return std::nullopt;
    const auto* bytes = static_cast<const uint8_t*>(sqlite3_value_blob(arguments[0]));
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(arguments[0]));
    return unpack_sample(bytes, size, sqlite3_value_int64(arguments[1]));
}

// A BLOB that does not hold the position gives NULL.
void sample_raw(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (const auto sample = argument_sample(arguments)) sqlite3_result_int64(context, sample->raw);
}

void sample_engineering(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (const auto sample = argument_sample(arguments)) sqlite3_result_double(context, sample->engineering);
}

void sample_state(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (const auto sample = argument_sample(arguments)) {
        // With SQLITE_STATIC SQLite keeps this pointer without copying, so state_name must return
        // text that outlives the query.
        sqlite3_result_text(context, state_name(sample->state), -1, SQLITE_STATIC);
    }
}

// count(*) gives a row even when nothing matches, so a missing table is a true return with *found
// false; a false return means that SQLite failed.
bool has_table(sqlite3* db, const char* name, bool* found, std::string* error) {
    sqlite3_stmt* check = nullptr;
    bool ok = sqlite3_prepare_v2(db, "SELECT count(*) FROM main.sqlite_schema WHERE type = 'table' AND name = ?1",
                                 -1, &check, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(check, 1, name, -1, SQLITE_STATIC);
        ok = sqlite3_step(check) == SQLITE_ROW;
        if (ok) *found = sqlite3_column_int(check, 0) > 0;
    }
    if (!ok && error) *error = sqlite3_errmsg(db);
    sqlite3_finalize(check);
    return ok;
}

// part_row and position give the recorded order: ORDER BY t, part_row, position.
constexpr const char* PACKED_VIEW = R"sql(
CREATE TEMP VIEW parameters AS
  SELECT s.rowid AS part_row, p.position AS position, s.run AS run, s.t AS t, p.name AS name,
         sample_raw(s.samples, p.position) AS raw, sample_engineering(s.samples, p.position) AS engineering,
         sample_state(s.samples, p.position) AS state
  FROM main.part_samples s JOIN main.part_parameters p ON p.part = s.part)sql";

// The "main." is needed: the temporary view has the same name as the table and would otherwise
// refer to itself.
constexpr const char* ROW_PER_SAMPLE_VIEW = R"sql(
CREATE TEMP VIEW parameters AS
  SELECT rowid AS part_row, 0 AS position, run, t, name, raw, engineering, state FROM main.parameters)sql";

}  // namespace

void pack_samples(const ParameterSample* samples, std::size_t count, std::vector<uint8_t>& bytes) {
    bytes.reserve(bytes.size() + count * SAMPLE_SIZE);
    for (std::size_t i = 0; i < count; ++i) {
        put_big_endian(static_cast<uint64_t>(samples[i].raw), bytes);
        uint64_t engineering = 0;
        // Takes over the double's bits unchanged; a cast would turn 1.5 into 1.
        std::memcpy(&engineering, &samples[i].engineering, sizeof engineering);
        put_big_endian(engineering, bytes);
        bytes.push_back(static_cast<uint8_t>(samples[i].state));
    }
}

std::optional<PackedSample> unpack_sample(const uint8_t* bytes, std::size_t size, int64_t position) {
    // Only whole records count: 40 bytes hold positions 0 and 1, and the last 6 bytes are ignored.
    // Dividing the size, rather than multiplying the position, keeps a huge position from
    // overflowing.
    if (!bytes || position < 0 || static_cast<uint64_t>(position) >= size / SAMPLE_SIZE) return std::nullopt;
    const uint8_t* at = bytes + static_cast<std::size_t>(position) * SAMPLE_SIZE;
    // Relies on red_high being the highest AlarmState value; a state added after it would be
    // refused until LAST_STATE follows.
    if (at[SAMPLE_STATE] > LAST_STATE) return std::nullopt;
    PackedSample sample;
    sample.raw = static_cast<int64_t>(get_big_endian(at + SAMPLE_RAW));
    const uint64_t engineering = get_big_endian(at + SAMPLE_ENGINEERING);
    std::memcpy(&sample.engineering, &engineering, sizeof engineering);
    sample.state = static_cast<AlarmState>(at[SAMPLE_STATE]);
    return sample;
}

bool attach_parameters_view(sqlite3* db, std::string* error) {
    constexpr int FLAGS = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    for (const auto& [name, function] :
         {std::pair{"sample_raw", &sample_raw}, {"sample_engineering", &sample_engineering}, {"sample_state", &sample_state}}) {
        if (sqlite3_create_function_v2(db, name, 2, FLAGS, nullptr, function, nullptr, nullptr, nullptr) != SQLITE_OK) {
            if (error) *error = sqlite3_errmsg(db);
            return false;
        }
    }
    bool packed = false;
    bool row_per_sample = false;
    if (!has_table(db, "part_samples", &packed, error) || !has_table(db, "parameters", &row_per_sample, error)) {
        return false;
    }
    // The packed layout wins if both tables exist; with neither, the call succeeds and makes no
    // view. Call this once per connection, since creating the view a second time fails.
    const char* view = packed ? PACKED_VIEW : row_per_sample ? ROW_PER_SAMPLE_VIEW : nullptr;
    if (view && sqlite3_exec(db, view, nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (error) *error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

}  // namespace ground

// Colour and journal priorities of the console streams.
#include "Console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "Utilities.h"

namespace console {

namespace {

// Decides whether output is coloured and, where stdout or stderr goes to the systemd journal, puts
// a priority mark such as "<6>" before each line. setup_standard_streams wraps the stream buffers
// in JournalLines, which asks a function for the priority when a line begins. For std::cout that
// function reads line_priority, which a Priority object sets for its own lifetime.
PRIORITY line_priority = PRIORITY::PROGRESS;
bool cycle_running = false;

PRIORITY always_error() { return PRIORITY::ERROR; }

// Strict decimal, the whole text.
bool parse_decimal(const std::string& text, unsigned long long& value) {
    // strtoull alone would accept leading spaces and a sign, so anything but digits is refused
    // first.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would look
    // like a new one.
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

}  // namespace

bool names_stream(const char* journal_stream, int fd) {
    if (journal_stream == nullptr) return false;
    const std::string text = journal_stream;
    const std::size_t colon = text.find(':');
    unsigned long long device = 0, inode = 0;
    if (colon == std::string::npos || !parse_decimal(text.substr(0, colon), device) ||
        !parse_decimal(text.substr(colon + 1), inode)) {
        return false;
    }
    // The variable may be inherited while the stream was redirected, so the descriptor's own
    // device and inode must both match.
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

// An empty NO_COLOR counts as not set.
bool colour_wanted(int fd, const char* no_color) {
    if (no_color != nullptr && no_color[0] != '\0') return false;
    return ::isatty(fd) == 1;
}

void setup_standard_streams() {
    utilities::console_colour = colour_wanted(STDOUT_FILENO, std::getenv("NO_COLOR"));
    const char* journal = std::getenv("JOURNAL_STREAM");
    // Never freed: the streams are flushed at exit, after main has returned.
    if (names_stream(journal, STDOUT_FILENO)) {
        std::cout.rdbuf(new JournalLines(std::cout.rdbuf(), current_priority));
    }
    if (names_stream(journal, STDERR_FILENO)) {
        std::cerr.rdbuf(new JournalLines(std::cerr.rdbuf(), always_error));
    }
}

// Objects nest: each restores the priority it found, so they must end in reverse order, as scopes
// do.
Priority::Priority(PRIORITY priority) : previous(line_priority) { line_priority = priority; }
Priority::~Priority() { line_priority = previous; }

PRIORITY current_priority() { return line_priority; }
PRIORITY debug_priority() { return cycle_running ? PRIORITY::DUMP : PRIORITY::PROGRESS; }
void cycle_started() { cycle_running = true; }

JournalLines::JournalLines(std::streambuf* target, PRIORITY (*priority_of)())
    : target(target), priority_of(priority_of) {}

bool JournalLines::begin_line() {
    // The mark has room for one digit, so priorities must lie between 0 and 9.
    const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority_of())), '>'};
    at_line_start = false;
    return target->sputn(prefix, sizeof prefix) == static_cast<std::streamsize>(sizeof prefix);
}

int JournalLines::overflow(int c) {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    if (at_line_start && !begin_line()) return traits_type::eof();
    at_line_start = c == '\n';
    return target->sputc(static_cast<char>(c));
}

std::streamsize JournalLines::xsputn(const char* text, std::streamsize n) {
    std::streamsize written = 0;
    while (written < n) {
        if (at_line_start && !begin_line()) break;
        // Up to and with the next line end, or the rest.
        const void* end = std::memchr(text + written, '\n', static_cast<std::size_t>(n - written));
        // Splits the text at line ends: "ab\ncd" goes out as runs of 3 and 2 bytes, each after its
        // own mark. Marks are not counted in the result.
        const std::streamsize run =
            end ? static_cast<const char*>(end) - (text + written) + 1 : n - written;
        const std::streamsize put = target->sputn(text + written, run);
        written += put;
        if (put != run) break;
        at_line_start = end != nullptr;
    }
    return written;
}

int JournalLines::sync() { return target->pubsync(); }

}  // namespace console

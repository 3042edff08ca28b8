// Bounded, checked reading of the configuration and command-table files.
#include "InputFiles.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace input_files {

namespace {

// Closes the descriptor on every way out of read_regular_file.
class FileDescriptor {
public:
    // Takes ownership of the descriptor. A negative number from a failed open is kept for the
    // caller to test, and the destructor skips it.
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same number twice, and by then it could belong to another open file.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd;
};

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Thrown by the parser callback to stop a document nesting too deep before
// it is built any further.
struct TooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// On success text is replaced and error left alone; on failure error is set and text keeps its old
// content.
bool read_regular_file(const std::string& path, std::string& text, std::string& error, std::size_t max_bytes) {
    // Non-blocking, so that opening a pipe without a writer cannot hang;
    // the type check below refuses it anyway.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) {
        error = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    struct stat status {};
    // Asks about the open descriptor, not the path, so the file checked is the one read even if
    // the path is replaced meanwhile.
    if (::fstat(file.fd, &status) != 0) {
        error = std::string("cannot be examined: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = "is " + kind_of(status.st_mode) + ", not a regular file";
        return false;
    }
    struct statfs system {};
    // Such files can pass as regular and report size 0, which would tell the size check below
    // nothing. If fstatfs itself fails, reading goes on under the byte limit.
    if (::fstatfs(file.fd, &system) == 0 &&
        (system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC)) {
        error = "is a file of /proc or /sys, not a regular file";
        return false;
    }
    if (static_cast<unsigned long long>(status.st_size) > max_bytes) {
        error = "is " + std::to_string(status.st_size) + " bytes, more than the " + std::to_string(max_bytes) +
                " allowed";
        return false;
    }
    // The size may change while we read: read one byte past the limit to
    // notice a file that grew.
    std::string content(max_bytes + 1, '\0');
    std::size_t filled = 0;
    // One read may return less than asked, so it repeats until end of file or a full buffer. With
    // max_bytes 10 the buffer holds 11: a file of 10 ends at the 0-byte read, while an 11th byte
    // fills it and is refused below.
    while (filled < content.size()) {
        const ssize_t n = ::read(file.fd, &content[filled], content.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > max_bytes) {
        error = "is more than the " + std::to_string(max_bytes) + " bytes allowed";
        return false;
    }
    // Cuts off the unused zero fill; an empty file gives an empty text and still succeeds.
    content.resize(filled);
    text = std::move(content);
    return true;
}

bool parse_document(const std::string& text, nlohmann::json& document, std::string& error, std::size_t max_depth) {
    const auto bounded = [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        // The outermost container arrives with depth 0. With max_depth 2, [[1]] passes at depths 0
        // and 1, while the third bracket of [[[1]]] has depth 2 and throws.
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth) {
            throw TooDeep("nesting deeper than " + std::to_string(max_depth) + " levels");
        }
        // Returning false would silently drop the value from the document.
        return true;
    };
    try {
        // The last two arguments turn exceptions on and leave comments a syntax error. A throw
        // comes before the assignment, so document is then unchanged.
        document = nlohmann::json::parse(text, bounded, true, false);
        return true;
    } catch (const TooDeep& e) {
        error = e.what();
    } catch (const nlohmann::json::exception& e) {
        const bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
        error = (blank ? "the file is empty: " : "") + std::string(e.what());
    } catch (const std::exception& e) {
        error = e.what();
    }
    return false;
}

std::string excerpt(const nlohmann::json& value, std::size_t max_chars) {
    std::string text;
    try {
        // Indent -1 keeps the dump on one line, and invalid UTF-8 is replaced rather than thrown
        // on.
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "(a value that cannot be shown)";
    }
    // The limit counts bytes without the dots: with max_chars 5, "abcdef" in its quotes is 8 long
    // and becomes "abcd... with the closing quote gone.
    if (text.size() > max_chars) {
        text.resize(max_chars);
        text += "...";
    }
    return text;
}

}  // namespace input_files

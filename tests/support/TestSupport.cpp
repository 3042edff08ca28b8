// The test suite's shared helpers: captured output, child processes and derived configurations.
#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace test_support {

// The swap happens in the initializer list: buffer is declared before previous, so it already
// exists when its rdbuf() is installed, and the call returns the stream's old buffer to keep.
CaptureStdout::CaptureStdout() : previous(std::cout.rdbuf(buffer.rdbuf())) {}
// The old buffer goes back before the member buffer is destroyed, so std::cout never points at a
// dead one. Nested captures must end in reverse order, as scoped objects do.
CaptureStdout::~CaptureStdout() { std::cout.rdbuf(previous); }
CaptureStderr::CaptureStderr() : previous(std::cerr.rdbuf(buffer.rdbuf())) {}
CaptureStderr::~CaptureStderr() { std::cerr.rdbuf(previous); }

namespace {

// The file to exec: a name without a slash is looked up on PATH here,
// before the fork, as the child may call nothing that allocates.
std::string resolve_program(const std::string& name) {
    // A relative path with a slash is left for execve, which the child calls after chdir, so it
    // counts from options.cwd.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current directory: "/usr/bin::/bin" tries "./name" second.
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

// Copies the inherited environment without the names in added, then appends those, so an added
// value replaces an inherited one. LANG=C with {"LANG", "de"} added leaves only LANG=de.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : added) replaced = replaced || key == name;
        if (!replaced) entries.push_back(text);
    }
    for (const auto& [key, value] : added) entries.push_back(key + "=" + value);
    return entries;
}

// The pointers lead into the strings' own storage, so words must outlive them and stay unchanged
// until the exec. The closing null is how execve finds the end of the array.
std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, ChildOptions child_options)
    : options(std::move(child_options)) {
    // Everything the child needs is made here: after a fork in a process
    // with threads (this child's reader, other children's), the child may
    // only call what is async-signal-safe until it execs.
    auto words = options.through_emulator ? program_argv(program, args) : std::vector<std::string>{program};
    if (!options.through_emulator) words.insert(words.end(), args.begin(), args.end());
    // The first word is the emulator when a prefix applies and the program otherwise; either way
    // it is the file that gets executed.
    const std::string file = resolve_program(words.front());
    auto environment = environment_with(options.environment);
    auto argv = pointers_to(words);
    auto envp = pointers_to(environment);

    // The value -1 marks an end that was not made; the parent later tests err_pipe[0] to see
    // whether there is a second pipe. O_CLOEXEC keeps these descriptors out of other children,
    // whose copies of a write end would hold off end of file. The dup2 copies lack that flag and
    // survive the exec.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int master = -1;
    std::string terminal_name;
    if (options.output == ChildOutput::terminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        terminal_name = ::ptsname(master);
    } else if (::pipe2(out_pipe, O_CLOEXEC) != 0 ||
               (options.output == ChildOutput::pipes && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        if (options.output == ChildOutput::terminal) {
            // A session of its own, so that opening the terminal makes it
            // the controlling one.
            ::setsid();
            const int slave = ::open(terminal_name.c_str(), O_RDWR);
            // Status 126 stands for a failed setup in the child and 127 for a failed execve;
            // wait_exit reports both like any exit status. _exit skips the exit handlers and stdio
            // buffers inherited from the parent.
            if (slave < 0) ::_exit(126);
            ::dup2(slave, STDOUT_FILENO);
            ::dup2(slave, STDERR_FILENO);
        } else {
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(options.output == ChildOutput::pipes ? err_pipe[1] : out_pipe[1], STDERR_FILENO);
        }
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(file.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    pid = child;
    started = Clock::now();
    std::vector<int> fds;
    if (master >= 0) {
        fds.push_back(master);
    } else {
        ::close(out_pipe[1]);
        // The parent's copy of the write end had to be closed first: while one is open, the reader
        // gets no end of file.
        fds.push_back(out_pipe[0]);
        if (err_pipe[0] >= 0) {
            ::close(err_pipe[1]);
            fds.push_back(err_pipe[0]);
        }
    }
    // The thread gets its own copy of the list and from here on is the one that closes these
    // descriptors.
    reader = std::thread([this, fds] { read_output(fds); });
}

Child::~Child() {
    if (running()) {
        ::kill(pid, SIGKILL);
        // Waiting also reaps the killed child, so no zombie is left behind.
        wait_exit(std::chrono::seconds(5));
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Needed when a grandchild still holds the output open: end of file would not come, and
        // the join below would hang.
        stop_reading = true;
    }
    if (reader.joinable()) reader.join();
}

// fds[0] is standard output (or the terminal), fds[1] standard error.
void Child::read_output(std::vector<int> fds) {
    // If the log cannot be opened, log is null and the copy is skipped; the output is still
    // collected.
    std::FILE* log = options.log_path.empty() ? nullptr : std::fopen(options.log_path.c_str(), "w");
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    std::size_t open_ends = polled.size();
    while (open_ends > 0) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stop_reading) break;
        }
        // Short, so that a stop is noticed while a grandchild still holds
        // the pipe open.
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < polled.size(); ++i) {
            // A hangup can be reported without POLLIN, so it must lead to a read too; that read
            // returns any remaining data before it returns 0.
            if (polled[i].fd < 0 || (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(polled[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                // End of file, or EIO once the child has closed its terminal.
                ::close(polled[i].fd);
                // poll skips negative descriptors, so the slot can stay and index 0 goes on
                // meaning standard output.
                polled[i].fd = -1;
                --open_ends;
                continue;
            }
            const std::string part(chunk, static_cast<std::size_t>(n));
            if (log != nullptr) {
                std::fwrite(chunk, 1, part.size(), log);
                std::fflush(log);
            }
            std::lock_guard<std::mutex> lock(mutex);
            (i == 0 ? out_text : err_text) += part;
            all_text += part;
            changed.notify_all();
        }
    }
    // Descriptors are still open here only when stop_reading ended the loop.
    for (const auto& end : polled) {
        if (end.fd >= 0) ::close(end.fd);
    }
    if (log != nullptr) std::fclose(log);
    std::lock_guard<std::mutex> lock(mutex);
    // Set after the last text has been stored, so whoever sees it true under the lock also sees
    // the complete output.
    output_ended = true;
    changed.notify_all();
}

// Reaps the child without blocking, and does so once: afterwards the pid may belong to another
// process, so exited answers instead. exited and status are not guarded by the mutex; the reader
// thread does not touch them.
bool Child::running() {
    if (pid <= 0 || exited) return false;
    int wstatus = 0;
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
        exited = true;
        // An exit with 3 gives 3, a death by SIGKILL gives -9.
        status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
        return false;
    }
    return true;
}

std::string Child::out() const {
    std::lock_guard<std::mutex> lock(mutex);
    return out_text;
}

std::string Child::err() const {
    std::lock_guard<std::mutex> lock(mutex);
    return err_text;
}

std::string Child::text() const {
    std::lock_guard<std::mutex> lock(mutex);
    return all_text;
}

// Searches all the text collected so far, so a line that came before the call counts, as does one
// split over two reads. The second search tells a match from output that merely ended.
bool Child::wait_for_output(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return out_text.find(line) != std::string::npos || output_ended; }) &&
           out_text.find(line) != std::string::npos;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Checked once more, so even a limit of zero picks up a child that has already ended.
    if (running()) return std::nullopt;
    // What it wrote last is still in the pipe; a grandchild that kept the
    // pipe open costs no more than this.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return output_ended; });
    return status;
}

void Child::signal(int number) {
    // An ended but unreaped child keeps its pid, so after this check the signal cannot reach a
    // stranger.
    if (running()) ::kill(pid, number);
}

// For a child that has already ended, the signal is skipped and the stored status returned.
std::optional<int> Child::stop(int number, std::chrono::milliseconds grace) {
    signal(number);
    auto result = wait_exit(grace);
    if (!result) {
        signal(SIGKILL);
        result = wait_exit(std::chrono::seconds(5));
    }
    return result;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                          std::chrono::milliseconds limit) {
    return run_program_until(program, args, cwd, "", limit);
}

ProgramResult run_program_until(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cwd, const std::string& stop_when,
                                std::chrono::milliseconds limit) {
    // Both waits share this one deadline: with a limit of 60 s and the line seen after 10 s, about
    // 50 s remain for the exit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Child child(program, args, {ChildOutput::pipes, cwd});
    if (!stop_when.empty() && child.wait_for_output(stop_when, limit)) {
        child.signal(SIGTERM);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto status = child.wait_exit(std::max(left, std::chrono::milliseconds(0)));
    ProgramResult result;
    result.timed_out = !status.has_value();
    if (result.timed_out) child.stop(SIGKILL, std::chrono::seconds(5));
    // A program that dies of the SIGTERM sent above yields -15, hence status -1 with timed_out
    // false.
    result.status = status && *status >= 0 ? *status : -1;
    result.out = child.out();
    result.err = child.err();
    return result;
}

// Runs of whitespace count as one separator and quotes have no meaning: a "b c" gives three words.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> program_argv(const std::string& program, const std::vector<std::string>& args) {
#ifdef FORMATTER_TARGET_EMULATOR
    std::vector<std::string> argv = split_words(FORMATTER_TARGET_EMULATOR);
#else
    std::vector<std::string> argv;
#endif
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string built_program(const std::string& name) { return std::string(FORMATTER_BIN_DIR) + "/" + name; }

// A file that cannot be opened reads as an empty string; read_json_file throws instead.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

nlohmann::json read_json_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return nlohmann::json::parse(in);
}

std::string derived_config(const std::string& dir) {
    const std::string source = FORMATTER_SOURCE_DIR;
    const std::string path = dir + "/payload.json";
    const auto result = run_program(built_program("sim/sim-config"),
                                    {"--example", source + "/config/payload.json", "--repo", source, "--run-dir", dir,
                                     "--out", path, "--port-offset", "auto"},
                                    dir);
    // A timeout lands here too, since run_program then reports -1.
    if (result.status != 0) {
        throw std::runtime_error("sim-config failed: " + result.out + result.err);
    }
    return path;
}

std::string make_temp_dir(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("formatter-" + tag + "-XXXXXX")).string();
    // mkdtemp overwrites the six X in place, so pattern holds the real name afterwards. Removing
    // the directory is left to the caller.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

}  // namespace test_support

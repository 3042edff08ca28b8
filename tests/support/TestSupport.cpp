#include "support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace test_support {

CaptureStdout::CaptureStdout() : previous(std::cout.rdbuf(buffer.rdbuf())) {}
CaptureStdout::~CaptureStdout() { std::cout.rdbuf(previous); }
CaptureStderr::CaptureStderr() : previous(std::cerr.rdbuf(buffer.rdbuf())) {}
CaptureStderr::~CaptureStderr() { std::cerr.rdbuf(previous); }

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                          std::chrono::milliseconds limit) {
    return run_program_until(program, args, cwd, "", limit);
}

ProgramResult run_program_until(const std::string& program, const std::vector<std::string>& args,
                                const std::string& cwd, const std::string& stop_when,
                                std::chrono::milliseconds limit) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        auto words = program_argv(program, args);
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_pipes = 2;
    bool stopped = false;
    while (open_pipes > 0) {
        if (!stop_when.empty() && !stopped && result.out.find(stop_when) != std::string::npos) {
            stopped = true;
            kill(pid, SIGTERM);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            } else {
                (i == 0 ? result.out : result.err).append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = (!result.timed_out && WIFEXITED(wstatus)) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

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

std::string make_temp_dir(const std::string& tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("formatter-" + tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}

}  // namespace test_support

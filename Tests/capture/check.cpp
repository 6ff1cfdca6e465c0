// SPDX-FileCopyrightText: The qvkhelpers developers
// SPDX-License-Identifier: MIT

// Runs a program whose threads print numbered lines through stdio while it captures the
// library's listing, with its standard output on a file, a pipe or a pseudo-terminal, and
// checks what came out there. The program says on stderr what it printed:
//
//   counted KEY N          the thread KEY printed the lines "KEY 000000 ..." to "KEY N-1 ..."
//   buffering MODE SIZE    stdout's buffering (line, full or none) and buffer size after the
//                          program's first capture, which was the stream's first use
//   position N             ftello(stdout) after the last flush (a regular file only)
//
// and every line of stdout must be one of those, whole (the filler after the number is a
// function of it), each thread's in order, none missing or doubled; nothing else, so no
// line of the listing either. The buffering must be what glibc gives a stream on that
// descriptor (line-buffered on a terminal, its block size), and the position the file's
// size. A program that has not ended after a generous while is taken as deadlocked.
//
//   qvk_capture_check file|pipe|terminal PROGRAM ARGS...
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "line.h"

extern char **environ;

namespace
{

// Far beyond what a run takes (a few seconds): only a deadlocked program gets there.
constexpr int kDeadlockSeconds = 120;

struct Destination {
    int childEnd = -1;  // the program's stdout
    int ourEnd = -1;    // where we read it: a pipe's or a terminal's other end; the file itself
    bool streamed = false;
};

bool Open(const std::string &kind, Destination *d)
{
    if (kind == "file") {
        d->childEnd = memfd_create("qvk_capture_check stdout", 0);
        d->ourEnd = d->childEnd;
        return d->childEnd >= 0;
    }
    if (kind == "pipe") {
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        d->ourEnd = fds[0];
        d->childEnd = fds[1];
        d->streamed = true;
        return true;
    }
    if (kind == "terminal") {
        // Raw: the bytes come through as they are written (no newline translation), while
        // the program's descriptor is still a terminal to isatty.
        struct termios raw;
        memset(&raw, 0, sizeof raw);
        cfmakeraw(&raw);
        d->streamed = true;
        return openpty(&d->ourEnd, &d->childEnd, nullptr, &raw, nullptr) == 0;
    }
    return false;
}

double Now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

bool Drain(int fd, std::string *into)
{
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into->append(buffer, (size_t)n);
        return true;
    }
    // A terminal reads EIO once the program's end of it is closed.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

std::string ReadFile(int fd)
{
    std::string text;
    char buffer[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n) {
        text.append(buffer, (size_t)n);
    }
    return text;
}

struct Report {
    std::map<std::string, long> counted;
    std::string buffering;
    long position = -1;
};

Report Parse(const std::string &err)
{
    Report r;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "counted") {
            std::string key;
            long n = 0;
            words >> key >> n;
            r.counted[key] = n;
        } else if (what == "buffering") {
            std::getline(words >> std::ws, r.buffering);
        } else if (what == "position") {
            words >> r.position;
        }
    }
    return r;
}

// Every line of `out` against the report; the problems, the first few of each kind.
std::vector<std::string> CheckLines(const std::string &out, const Report &r, long *lines)
{
    std::vector<std::string> problems;
    std::map<std::string, long> next;
    long foreign = 0, disorder = 0;
    *lines = 0;
    for (size_t start = 0; start < out.size();) {
        size_t end = out.find('\n', start);
        const bool finished = end != std::string::npos;
        end = finished ? end : out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        ++*lines;
        std::string key;
        long seq = -1;
        if (!finished || !qvkcapture::ParseLine(line, &key, &seq) || r.counted.count(key) == 0) {
            if (foreign++ < 5) {
                problems.push_back("not a whole line of a thread: '" + line.substr(0, 160) + "'");
            }
            continue;
        }
        if (seq != next[key] && disorder++ < 5) {
            problems.push_back(key + ": line " + std::to_string(seq) + " where " + std::to_string(next[key]) +
                               " was due");
        }
        next[key] = seq + 1;
    }
    for (const auto &[key, n] : r.counted) {
        if (next[key] != n) {
            problems.push_back(key + ": printed " + std::to_string(n) + " lines, the last out is " +
                               std::to_string(next[key] - 1));
        }
    }
    if (foreign > 5 || disorder > 5) {
        problems.push_back(std::to_string(foreign) + " lines not whole, " + std::to_string(disorder) + " out of order");
    }
    return problems;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: qvk_capture_check file|pipe|terminal PROGRAM ARGS...\n");
        return 2;
    }
    const std::string kind = argv[1];
    Destination d;
    int errPipe[2];
    if (!Open(kind, &d) || pipe(errPipe) != 0) {
        fprintf(stderr, "qvk_capture_check: cannot make the %s: %s\n", kind.c_str(), strerror(errno));
        return 2;
    }
    // What glibc gives a stream on this descriptor at its first use.
    struct stat st;
    fstat(d.childEnd, &st);
    const std::string expectedBuffering =
        std::string(isatty(d.childEnd) ? "line " : "full ") + std::to_string((long)st.st_blksize);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, d.childEnd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[2], &actions, nullptr, argv + 2, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        fprintf(stderr, "qvk_capture_check: cannot run %s\n", argv[2]);
        return 2;
    }
    if (d.streamed) {
        close(d.childEnd);
    }
    close(errPipe[1]);

    std::string out, err;
    bool outOpen = d.streamed, errOpen = true, deadlocked = false;
    const double started = Now();
    while (outOpen || errOpen) {
        struct pollfd fds[2] = {{outOpen ? d.ourEnd : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, 1000) > 0) {
            outOpen = outOpen && (fds[0].revents == 0 || Drain(d.ourEnd, &out));
            errOpen = errOpen && (fds[1].revents == 0 || Drain(errPipe[0], &err));
        }
        if (Now() - started > kDeadlockSeconds && !deadlocked) {
            deadlocked = true;
            kill(pid, SIGKILL);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!d.streamed) {
        out = ReadFile(d.ourEnd);
    }
    fputs(err.c_str(), stderr);

    std::vector<std::string> problems;
    if (deadlocked) {
        problems.push_back("the program had not ended after " + std::to_string(kDeadlockSeconds) + " s: deadlocked");
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        problems.push_back("the program failed (status " + std::to_string(status) + ")");
    }
    const Report r = Parse(err);
    if (r.counted.empty()) {
        problems.push_back("the program reported no lines");
    }
    long lines = 0;
    for (const std::string &p : CheckLines(out, r, &lines)) {
        problems.push_back(p);
    }
    if (!r.buffering.empty() && r.buffering != expectedBuffering) {
        problems.push_back("stdout was left " + r.buffering + " after the first capture, not " + expectedBuffering);
    }
    if (r.position >= 0 && r.position != (long)out.size()) {
        problems.push_back("ftello(stdout) was " + std::to_string(r.position) + " in a file of " +
                           std::to_string(out.size()) + " bytes");
    }
    for (const std::string &p : problems) {
        fprintf(stderr, "qvk_capture_check: %s: %s\n", kind.c_str(), p.c_str());
    }
    if (problems.empty()) {
        fprintf(stderr, "qvk_capture_check: %s: %ld lines of %zu threads, each whole and in its thread's order%s%s\n",
                kind.c_str(), lines, r.counted.size(), r.buffering.empty() ? "" : "; stdout left ",
                r.buffering.c_str());
    }
    return problems.empty() ? 0 : 1;
}

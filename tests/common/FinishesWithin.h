// Runs a piece of code that a fault would block for good (an open of a FIFO, a
// read that never ends) in a child process, and tells whether it finished, and
// returned true, within the limit. A child still running then is killed, so a
// test of such a fault fails instead of hanging.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace cvtest {

enum class ChildOutcome { Passed, Failed, Hung };

inline ChildOutcome RunInChild(const std::function<bool()>& body, std::chrono::milliseconds limit)
{
    pid_t pid = fork();
    if (pid < 0) return ChildOutcome::Failed;
    if (pid == 0) _exit(body() ? 0 : 1);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildOutcome::Passed : ChildOutcome::Failed;
        if (r < 0 || std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return ChildOutcome::Hung;
}

} // namespace cvtest

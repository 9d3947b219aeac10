// The terminal's mode and its one owner, on a pseudo-terminal put in place of
// fd 0: a guard gives back only the flags it cleared, once no other guard
// holds them, whatever the order; a flag that was clear before is left alone;
// what was typed unechoed goes with an answer that never came; a cut
// (ICANON) taken and given back on one thread never turns on echo that a
// password (ECHO) holds off on another; and on the way out nothing stops the
// process on a terminal that another process group took meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TerminalGuard.h"

namespace {

class TerminalGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(m_master, 0);
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        int slave = open(ptsname(m_master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        m_stdin = dup(STDIN_FILENO);
        ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
        close(slave);
        struct termios mode;
        ASSERT_EQ(tcgetattr(STDIN_FILENO, &mode), 0);
        mode.c_lflag |= ECHO | ICANON | ISIG;
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        ASSERT_EQ(tcsetattr(STDIN_FILENO, TCSANOW, &mode), 0);
    }
    void TearDown() override
    {
        if (m_stdin >= 0) {
            dup2(m_stdin, STDIN_FILENO);
            close(m_stdin);
        }
        if (m_master >= 0) close(m_master);
    }

    static struct termios Mode()
    {
        struct termios mode = {};
        EXPECT_EQ(tcgetattr(STDIN_FILENO, &mode), 0);
        return mode;
    }
    static bool On(tcflag_t flag) { return (Mode().c_lflag & flag) != 0; }

    // Typed at the terminal.
    void Type(const std::string& keys) { ASSERT_EQ(write(m_master, keys.data(), keys.size()), (ssize_t)keys.size()); }
    // What a read of fd 0 gives now ("" when nothing is ready).
    static std::string ReadNow()
    {
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) return "";
        char buffer[256];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    }

    int m_master = -1;
    int m_stdin = -1;
};

// Two guards, one for ECHO (a password) and one for ICANON (a cut), taken and
// given back in every order: each flag is off exactly while a guard holds it.
TEST_F(TerminalGuardTest, AFlagGoesBackOnlyWhenNoGuardHoldsIt)
{
    // Steps: +E take ECHO, +I take ICANON, -E / -I give back.
    const std::vector<std::vector<const char*>> orders = {
        {"+E", "+I", "-E", "-I"}, {"+E", "+I", "-I", "-E"}, {"+I", "+E", "-I", "-E"}, {"+I", "+E", "-E", "-I"},
        {"+E", "+E", "-E", "-E"}, // two passwords' guards: echo back after the second
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        std::vector<std::unique_ptr<CTerminalGuard>> echo, cut;
        for (const char* step : order) {
            auto& guards = step[1] == 'E' ? echo : cut;
            tcflag_t flag = step[1] == 'E' ? ECHO : ICANON;
            if (step[0] == '+') {
                guards.push_back(std::make_unique<CTerminalGuard>());
                EXPECT_TRUE(guards.back()->ClearLocalFlags(flag));
            } else {
                guards.front()->Release();
                guards.erase(guards.begin());
            }
            EXPECT_EQ(On(ECHO), echo.empty()) << step;
            EXPECT_EQ(On(ICANON), cut.empty()) << step;
            EXPECT_TRUE(On(ISIG)) << step;
            if (cut.empty()) {
                EXPECT_EQ(Mode().c_cc[VMIN], 1) << step;
            } else {
                EXPECT_EQ(Mode().c_cc[VMIN], 0) << step; // the cut's reads return at once
                EXPECT_EQ(Mode().c_cc[VTIME], 0) << step;
            }
        }
    }
}

// A give-back sets back its own flag in the mode as it is then: what someone
// else changed meanwhile stays, and a flag that was clear before the guard
// (stty -echo) is not the guard's to set.
TEST_F(TerminalGuardTest, AGiveBackChangesOnlyWhatTheGuardChanged)
{
    {
        CTerminalGuard cut;
        ASSERT_TRUE(cut.ClearLocalFlags(ICANON));
        struct termios mode = Mode();
        mode.c_lflag &= ~IEXTEN; // changed by someone else while the cut holds ICANON
        ASSERT_EQ(tcsetattr(STDIN_FILENO, TCSANOW, &mode), 0);
    }
    EXPECT_TRUE(On(ICANON));
    EXPECT_FALSE(On(IEXTEN));

    struct termios mode = Mode();
    mode.c_lflag &= ~ECHO;
    ASSERT_EQ(tcsetattr(STDIN_FILENO, TCSANOW, &mode), 0);
    {
        CTerminalGuard password;
        EXPECT_FALSE(password.ClearLocalFlags(ECHO)); // not the owner's
        EXPECT_FALSE(On(ECHO));
    }
    EXPECT_FALSE(On(ECHO));
}

// Typed unechoed and not read when echo comes back: dropped when the answer
// never came, kept when it did (what follows is the next line).
TEST_F(TerminalGuardTest, UnreadTypingGoesWithAnAnswerThatNeverCame)
{
    for (bool dropUnread : {true, false}) {
        SCOPED_TRACE(dropUnread);
        CTerminalGuard password;
        ASSERT_TRUE(password.ClearLocalFlags(ECHO));
        Type("Pw-half");
        usleep(50 * 1000); // in the line editor, unread
        password.Release(dropUnread);
        EXPECT_TRUE(On(ECHO));
        Type("next\n");
        EXPECT_EQ(ReadNow(), dropUnread ? "next\n" : "Pw-halfnext\n");
    }
}

// The keystroke thread's cut (ICANON) and the main thread's password (ECHO)
// at once, many times over: while the password's guard holds ECHO, echo is
// off whatever the cut does; once both are given back, the terminal is
// canonical with echo on.
TEST_F(TerminalGuardTest, ACutNeverTurnsEchoOnUnderAPassword)
{
    std::atomic<bool> done{false};
    std::thread cutter([&] {
        while (!done) {
            CTerminalGuard cut;
            cut.ClearLocalFlags(ICANON);
        }
    });
    int echoSeen = 0;
    for (int i = 0; i < 2000; i++) {
        CTerminalGuard password;
        ASSERT_TRUE(password.ClearLocalFlags(ECHO));
        if (On(ECHO)) echoSeen++;
    }
    done = true;
    cutter.join();
    EXPECT_EQ(echoSeen, 0);
    EXPECT_TRUE(On(ECHO));
    EXPECT_TRUE(On(ICANON));
    EXPECT_EQ(Mode().c_cc[VMIN], 1);
}

// The way out, in a session of its own: a holder of echo (the "console", a
// process group of its own whose parent is in the session, so job control
// would stop it) loses the terminal to its parent (the "shell" taking it back
// on its hang-up), which sets TOSTOP and types a line of its own; then the
// holder leaves: it gives echo back with its unread input dropped and writes
// a last message. Nothing may stop it, and the terminal's mode and input stay
// the new foreground's. What the session leader found, as its exit status.
enum ELeaveOutcome { LEFT_CLEANLY = 0, SET_UP_FAILED, STOPPED, MODE_CHANGED, INPUT_DROPPED };

int HolderLeaves(int toHolder, int fromHolder)
{
    char byte;
    if (read(toHolder, &byte, 1) != 1) return 1; // the foreground is ours
    signal(SIGTTOU, SIG_DFL);
    signal(SIGTTIN, SIG_DFL);
    CTerminalGuard password;
    if (!password.ClearLocalFlags(ECHO)) return 1;
    if (write(fromHolder, "h", 1) != 1) return 1;
    if (read(toHolder, &byte, 1) != 1) return 1; // the terminal was taken
    CTerminalGuard::Leave();
    password.Release(true);
    const char last[] = "last message\n";
    ssize_t n = write(STDIN_FILENO, last, sizeof last - 1);
    (void)n;
    return 0;
}

int TerminalTakenThenLeave()
{
    if (setsid() < 0) return SET_UP_FAILED;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return SET_UP_FAILED;
    int slave = open(ptsname(master), O_RDWR); // the session's controlling terminal
    if (slave < 0 || dup2(slave, STDIN_FILENO) != STDIN_FILENO) return SET_UP_FAILED;
    struct termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0) return SET_UP_FAILED;
    mode.c_lflag |= ECHO | ICANON | ISIG;
    mode.c_lflag &= ~TOSTOP;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) return SET_UP_FAILED;
    signal(SIGTTOU, SIG_IGN); // as a shell hands the terminal over
    int toHolder[2], fromHolder[2];
    if (pipe(toHolder) != 0 || pipe(fromHolder) != 0) return SET_UP_FAILED;
    pid_t holder = fork();
    if (holder < 0) return SET_UP_FAILED;
    if (holder == 0) {
        setpgid(0, 0);
        _exit(HolderLeaves(toHolder[0], fromHolder[1]));
    }
    setpgid(holder, holder);
    char byte;
    if (tcsetpgrp(STDIN_FILENO, holder) != 0 || write(toHolder[1], "f", 1) != 1 || read(fromHolder[0], &byte, 1) != 1)
        return SET_UP_FAILED;
    // The shell takes the terminal back and sets it as it wants it.
    if (tcsetpgrp(STDIN_FILENO, getpgrp()) != 0 || tcgetattr(STDIN_FILENO, &mode) != 0) return SET_UP_FAILED;
    mode.c_lflag |= TOSTOP;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) return SET_UP_FAILED;
    const char typed[] = "shell line\n";
    if (write(master, typed, sizeof typed - 1) != (ssize_t)(sizeof typed - 1)) return SET_UP_FAILED;
    usleep(50 * 1000);
    if (write(toHolder[1], "t", 1) != 1) return SET_UP_FAILED;
    int status = 0;
    if (waitpid(holder, &status, WUNTRACED) != holder) return SET_UP_FAILED;
    if (WIFSTOPPED(status)) {
        kill(holder, SIGKILL);
        waitpid(holder, &status, 0);
        return STOPPED;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return SET_UP_FAILED;
    if (tcgetattr(STDIN_FILENO, &mode) != 0) return SET_UP_FAILED;
    if ((mode.c_lflag & ECHO) || !(mode.c_lflag & TOSTOP)) return MODE_CHANGED;
    char buffer[64] = {};
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1 || read(STDIN_FILENO, buffer, sizeof buffer - 1) != (ssize_t)(sizeof typed - 1))
        return INPUT_DROPPED;
    return std::string(buffer) == typed ? LEFT_CLEANLY : INPUT_DROPPED;
}

TEST(TerminalGuardLeaveTest, OnTheWayOutATerminalTakenByAnotherGroupNeitherStopsNorChanges)
{
    pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) _exit(TerminalTakenThenLeave());
    int status = 0;
    ASSERT_EQ(waitpid(leader, &status, 0), leader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), LEFT_CLEANLY)
        << "1 set-up failed, 2 stopped, 3 the mode changed, 4 the shell's input dropped";
}

} // namespace

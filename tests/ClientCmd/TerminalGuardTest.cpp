// The terminal's mode and its one owner, on a pseudo-terminal put in place of
// fd 0: a guard gives back only the flags it cleared, once no other guard
// holds them, whatever the order; a flag that was clear before is left alone;
// what was typed unechoed goes with an answer that never came; and a cut
// (ICANON) taken and given back on one thread never turns on echo that a
// password (ECHO) holds off on another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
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

} // namespace

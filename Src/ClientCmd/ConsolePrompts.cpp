#include "ConsolePrompts.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FeatureSettings.h"
#include "ProxySettings.h"
#include "StringFormat.h"
#include "TerminalGuard.h"

namespace {

bool g_internalMode = false;
bool g_registerMode = false;

void PrintText(const std::string& text) { fputs(text.c_str(), stdout); }

constexpr char kCtrlC = 3;

int g_hangUp[2] = {-1, -1}; // pipe: a byte once SIGHUP came; never drained

// Async-signal-safe; errno is kept for the interrupted code.
void OnHangUp(int)
{
    // The way out starts here: nothing after may stop on the terminal, which
    // the shell may take back at any moment now.
    CTerminalGuard::Leave();
    int savedErrno = errno;
    const char one = 1;
    ssize_t n = write(g_hangUp[1], &one, 1);
    (void)n; // a full pipe says so already
    errno = savedErrno;
}

// One line from fd 0: false when input ended (or failed) before the line's
// '\n', and at a hang-up: only Enter submits a line at a terminal, so a part
// that a Ctrl-D handed over goes with the end of input (nobody confirmed it).
// The last line of a file or pipe needs no '\n': its end ends it. False puts
// the process on its way out.
// With `interrupted`, a Ctrl-C byte ends the read at once and sets it (the
// line read so far is dropped), and so does a byte on `interruptFd` when one
// is given. fd 0 and the other descriptors are waited on together before
// every byte.
bool ReadLineFd(std::string& answer, bool* interrupted = nullptr, int interruptFd = -1)
{
    answer.clear();
    bool any = false;
    for (;;) {
        struct pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {g_hangUp[0], POLLIN, 0}, {-1, POLLIN, 0}};
        if (interrupted) fds[2].fd = interruptFd;
        int r = poll(fds, 3, -1);
        if (r < 0 && errno == EINTR) continue; // also after a stop and fg
        if (r > 0 && fds[1].revents) {
            WipeText(answer);
            return false;
        }
        if (r > 0 && fds[2].revents) {
            WipeText(answer);
            *interrupted = true;
            return true;
        }
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n == 0 && any && !isatty(STDIN_FILENO)) return true;
        if (n <= 0) {
            WipeText(answer);
            CTerminalGuard::Leave();
            return false;
        }
        any = true;
        if (c == '\n') return true;
        if (c == kCtrlC && interrupted) {
            WipeText(answer);
            *interrupted = true;
            return true;
        }
        if (answer.size() < CONSOLE_LINE_MAX) answer.push_back(c);
    }
}

void Prompt(const std::string& prompt)
{
    PrintText(prompt);
    PrintMarker("$");
    fflush(stdout);
}

// A value prompt of the proxy dialog: "Name[current]: " or "Name: ".
std::string ValuePrompt(const char* name, const std::string& current)
{
    return current.empty() ? std::string(name) + ": " : std::string(name) + "[" + current + "]: ";
}

} // namespace

bool IsInternalMode() { return g_internalMode; }
void SetInternalMode() { g_internalMode = true; }
bool IsRegisterMode() { return g_registerMode; }
void SetRegisterMode() { g_registerMode = true; }

void PrepareConsoleInput()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: fd itself, as the ones below are open.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    struct sigaction current = {};
    if (g_hangUp[0] >= 0 || sigaction(SIGHUP, nullptr, &current) != 0) return;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) return; // nohup: it stays ignored
    if (pipe2(g_hangUp, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_hangUp[0] = g_hangUp[1] = -1;
        return;
    }
    struct sigaction action = {};
    action.sa_handler = OnHangUp;
    sigemptyset(&action.sa_mask);
    sigaction(SIGHUP, &action, nullptr);
}

int ConsoleHangUpFd() { return g_hangUp[0]; }

std::string FailureWords(HRESULT hr, const char* otherwise)
{
    uint32_t code = static_cast<uint32_t>(hr);
    if ((code & 0xFFFF0000u) == 0x80070000u) return strerror(static_cast<int>(code & 0xFFFFu));
    if ((code & 0xFFFFFF00u) == 0x8081DA00u) return std::string("no thread: ") + strerror(static_cast<int>(code & 0xFFu));
    return otherwise;
}

void PrintMarker(const char* marker)
{
    if (g_internalMode && marker) printf("\n%s\n", marker);
}

HRESULT ReadLine(const char* prompt, std::string& answer)
{
    Prompt(prompt ? prompt : "");
    return ReadLineFd(answer) ? S_OK : E_INPUT_ENDED;
}

HRESULT ReadHiddenLine(const char* prompt, std::string& answer)
{
    // Ctrl-C (SIGINT) becomes a byte on this pipe for as long as the prompt
    // is shown; without the pipe it ends the process (the guard restores).
    int interrupt[2] = {-1, -1};
    int previousFd = -1;
    bool piped = pipe2(interrupt, O_CLOEXEC | O_NONBLOCK) == 0;
    if (piped) previousFd = CTerminalGuard::SetInterruptFd(interrupt[1]);
    bool any;
    bool interrupted = false;
    {
        // Echo goes off before the prompt appears, so nothing typed as soon
        // as it shows is echoed. The signal keys stay on: Ctrl-C cancels at
        // once, Ctrl-Z stops the process (echo back on while it is stopped,
        // off again after fg).
        CTerminalGuard guard;
        guard.ClearLocalFlags(ECHO);
        Prompt(prompt ? prompt : "");
        any = ReadLineFd(answer, &interrupted, interrupt[0]);
        // What was typed and not read (after a Ctrl-C, or a line cut short by
        // a hang-up or the end of input) is the unechoed rest of this answer:
        // it goes as echo comes back, so that nothing of it reaches whoever
        // reads the terminal next.
        if (interrupted) CTerminalGuard::Leave(); // every caller ends on it
        guard.Release(interrupted || !any);
    }
    if (piped) {
        CTerminalGuard::SetInterruptFd(previousFd);
        close(interrupt[0]);
        close(interrupt[1]);
    }
    printf("\n");
    fflush(stdout);
    if (interrupted) return E_ABORT;
    return any ? S_OK : E_INPUT_ENDED;
}

HRESULT RunConnectionDialog()
{
    int current = !GetFeatureP2P() ? 3 : GetFeatureUdpOnly() ? 1 : 2;
    printf("\nPlease choose from the following option list: ");
    printf("\n1 Create a direct peer-to-peer UDP connection ");
    printf("\n2 Create a direct peer-to-peer TCP connection ");
    printf("\n3 Relay through server ");
    printf("\n[%d]", current);
    fflush(stdout);
    std::string answer;
    if (FAILED(ReadLine(": ", answer))) return E_INPUT_ENDED; // nothing written
    if (answer.empty()) return S_OK;
    int choice = atoi(answer.c_str());
    if (choice < 1 || choice > 3) return E_INVALIDARG;
    bool saved = SetFeatureP2P(choice != 3);
    saved = saved && SetFeatureUdpOnly(choice == 1);
    return saved ? S_OK : E_FAIL;
}

namespace {

// The proxy dialog's questions into `edited`: S_OK once every question was
// answered; E_INVALIDARG for a refused answer, E_ABORT for Ctrl-C at the
// password, E_INPUT_ENDED when the input ended at any question. Only S_OK
// is saved: a dialog cut short leaves Proxy.xml as it was.
HRESULT AskProxySettings(const PROXY_SETTING& current, PROXY_SETTING& edited)
{
    std::string answer;
    printf("\nPlease choose from the following proxy option list: ");
    printf("\n1 No Proxy");
    printf("\n2 Manual proxy configuration");
    printf(current.Protocol != PROXY_PROTOCOL_NONE ? "\n[2]" : "\n[1]");
    fflush(stdout);
    if (FAILED(ReadLine(": ", answer))) return E_INPUT_ENDED;
    bool manual;
    if (answer.empty())
        manual = current.Protocol != PROXY_PROTOCOL_NONE;
    else if (atoi(answer.c_str()) == 1)
        manual = false;
    else if (atoi(answer.c_str()) == 2)
        manual = true;
    else
        return E_INVALIDARG;
    if (answer.empty() && !manual) return E_INVALIDARG; // stays without proxy
    if (!manual) {
        edited = PROXY_SETTING();
        return S_OK;
    }

    // Protocol.
    int shown = current.Protocol == PROXY_PROTOCOL_SOCKS4 ? 2
              : current.Protocol == PROXY_PROTOCOL_SOCKS5 ? 3
              : current.Protocol == PROXY_PROTOCOL_HTTP   ? 1
                                                          : 0;
    int currentProtocol = shown == 0 ? PROXY_PROTOCOL_NONE : current.Protocol;
    printf("\nPlease choose from the following protocol list: ");
    printf("\n1 HTTP Proxy");
    printf("\n2 SOCKS v4");
    printf("\n3 SOCKS v5");
    printf("\n[%d]", shown);
    fflush(stdout);
    if (FAILED(ReadLine(": ", answer))) return E_INPUT_ENDED;
    if (answer.empty()) {
        if (currentProtocol == PROXY_PROTOCOL_NONE) return E_INVALIDARG;
        edited.Protocol = currentProtocol;
    } else {
        switch (atoi(answer.c_str())) {
        case 1: edited.Protocol = PROXY_PROTOCOL_HTTP; break;
        case 2: edited.Protocol = PROXY_PROTOCOL_SOCKS4; break;
        case 3: edited.Protocol = PROXY_PROTOCOL_SOCKS5; break;
        default: return E_INVALIDARG;
        }
    }

    // Server name.
    if (FAILED(ReadLine(ValuePrompt("Server Name", current.ServerName).c_str(), answer))) return E_INPUT_ENDED;
    if (!answer.empty()) edited.ServerName = answer;

    // Port: a number shown is taken by an empty answer; only 1-65535 is a port.
    int defaultPort = 0;
    if (edited.Protocol == PROXY_PROTOCOL_SOCKS5) defaultPort = 1080;
    if (edited.Protocol == PROXY_PROTOCOL_HTTP) defaultPort = 80;
    if (edited.Protocol == PROXY_PROTOCOL_SOCKS4) {
        defaultPort = 1080;
        edited.Authentication = FALSE;
        WipeText(edited.UserName);
        WipeText(edited.Password);
    }
    int shownPort = current.ServerPort != 0 ? current.ServerPort : defaultPort;
    if (FAILED(ReadLine(("Port[" + std::to_string(shownPort) + "]: ").c_str(), answer))) return E_INPUT_ENDED;
    long port = answer.empty() ? shownPort : atol(answer.c_str());
    if (port < 1 || port > 65535) return E_INVALIDARG;
    edited.ServerPort = static_cast<int>(port);
    if (edited.Protocol == PROXY_PROTOCOL_SOCKS4) return S_OK;

    const char* question = current.Authentication ? "Authentication (Y/N)[Y]: " : "Authentication (Y/N)[N]: ";
    if (FAILED(ReadLine(question, answer))) return E_INPUT_ENDED;
    if (answer == "Y" || answer == "y")
        edited.Authentication = TRUE;
    else if (!answer.empty())
        edited.Authentication = FALSE;
    else
        edited.Authentication = current.Authentication;
    if (!edited.Authentication) {
        WipeText(edited.UserName);
        WipeText(edited.Password);
        return S_OK;
    }
    if (FAILED(ReadLine(ValuePrompt("User Name", current.UserName).c_str(), answer))) return E_INPUT_ENDED;
    if (!answer.empty()) edited.UserName = answer;
    // The stored password is never shown: stars stand for it.
    std::string prompt = current.Password.empty() ? "Password: " : "Password[********]: ";
    HRESULT hr = ReadHiddenLine(prompt.c_str(), answer);
    if (FAILED(hr)) return hr; // Ctrl-C or the end of input
    if (!answer.empty()) edited.Password = answer;
    WipeText(answer);
    return S_OK;
}

} // namespace

HRESULT RunProxyDialog()
{
    PROXY_SETTING current;
    ProxyModule::GetClientProxy(&current); // no record: the defaults, no proxy
    PROXY_SETTING edited = current;
    HRESULT hr = AskProxySettings(current, edited);
    if (SUCCEEDED(hr)) hr = ProxyModule::SetClientProxy(&edited);
    WipeText(edited.Password);
    WipeText(current.Password);
    return hr;
}

// cvclientcmd: prints its banner, reads its command line, either runs one of
// the two settings dialogs and exits or asks for the credentials the command
// line did not give, starts the console instance and runs the process's one
// message loop until the instance posts WM_CLOSE, then tears everything down.
//
//   cvclientcmd [-d DOMAIN] [-u USERNAME] [-p PASSWORD] [-setproxy] [-setconn]
//               [-register] [-dbroot DBROOT] [-log PATH] [-internal]
//
// Exit status: 0 when the user quit the console or its input ended (or
// "-register" signed in), and after a settings dialog that ended as asked or
// on a refused answer; 1 after the usage text; 2 when the console ended on a
// failure (the start failed, Ctrl-C or the end of input at a start-up
// prompt, the sign-in refused or failed, a synchronisation or change failed,
// lines read but never run, also those dropped with a lost service or server
// link and a part of a line that the input's end cut short before its
// Enter, memory ran out where the work could not go on), a settings dialog
// could not save, or was cut
// short by Ctrl-C at the proxy password or by the end of its input (nothing
// saved).
//
// A password given with -p is copied and its argument bytes overwritten before
// any thread starts, so ps and /proc/<pid>/cmdline never show it. The password
// prompt is our own unechoed read of fd 0.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ClientCmdInstance.h"
#include "ConsolePrompts.h"
#include "FeatureSettings.h"
#include "Folders.h"
#include "MemoryStop.h"
#include "StaticSingleton.h"
#include "StringFormat.h"
#include "TerminalGuard.h"
#include "TraceLog.h"
#include "Window.h"

namespace {

constexpr const char* kEdition = "Corvantis Professional";
constexpr const char* kVersion = "1.2.0.2350";
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;
constexpr size_t kPathMax = MAX_PATH - 1; // longer -dbroot and -log values are cut

[[noreturn]] void Usage(const char* program)
{
    fprintf(stderr,
            "Usage: %s [-d DOMAIN] [-u USERNAME] [-p PASSWORD] [-setproxy] [-setconn] [-register] [-dbroot DBROOT] "
            "[--help]\n",
            program);
    fprintf(stderr, "-dbroot:   specify a writable path to store user data.\n");
    fprintf(stderr, "-setproxy: set proxy information.\n");
    fprintf(stderr, "-setconn:  set client-to-client connection.\n");
    fprintf(stderr, "-register: register the computer.\n");
    fprintf(stderr, "\n");
    exit(kExitUsage);
}

// A settings dialog that could not write its file: nothing changed.
int SaveFailed(const char* program, const char* what, const std::string& path, HRESULT hr)
{
    fprintf(stderr, "%s could not save the %s settings: %s cannot be written (error 0X%08X).\n", program, what,
            path.c_str(), static_cast<unsigned>(hr));
    return kExitFailed;
}

// A settings dialog whose input ended before its last answer: nothing saved.
int DialogCutShort(const char* program)
{
    fprintf(stderr, "\n%s: the input ended before the last answer; nothing was saved.\n", program);
    return kExitFailed;
}

} // namespace

int main(int argc, char** argv)
{
    PrepareConsoleInput(); // before anything opens a descriptor
    printf("%s [Version %s]\n", kEdition, kVersion);
    fflush(stdout);
    LoadFeatureSettings();

    const char* program = argc > 0 ? argv[0] : "cvclientcmd";
    // Before any thread, while there is memory for the guard's own: once
    // memory has run out, the console ends with status 2 within the bound.
    StartMemoryStopGuard(program, kExitFailed);
    char dataRoot[MAX_PATH] = {};
    char logPath[MAX_PATH] = {};
    std::string domain, user, password;
    for (int i = 1; i < argc; i++) {
        const char* option = argv[i];
        if (strcmp(option, "-setproxy") == 0) {
            HRESULT hr = RunProxyDialog();
            if (hr == E_ABORT) return kExitFailed; // Ctrl-C at the password: nothing saved
            if (hr == E_INPUT_ENDED) return DialogCutShort(program);
            if (FAILED(hr) && hr != E_INVALIDARG) return SaveFailed(program, "proxy", GetInstallFolder() + "/Proxy.xml", hr);
            return 0;
        }
        if (strcmp(option, "-setconn") == 0) {
            HRESULT hr = RunConnectionDialog();
            if (hr == E_INPUT_ENDED) return DialogCutShort(program);
            if (FAILED(hr) && hr != E_INVALIDARG) return SaveFailed(program, "connection", GetFeatureIniPath(), hr);
            return 0;
        }
        if (strcmp(option, "-internal") == 0) {
            SetInternalMode();
            continue;
        }
        if (strcmp(option, "-register") == 0) {
            SetRegisterMode();
            continue;
        }
        bool takesValue = strcmp(option, "-dbroot") == 0 || strcmp(option, "-log") == 0 ||
                          strcmp(option, "-d") == 0 || strcmp(option, "-u") == 0 || strcmp(option, "-p") == 0;
        if (!takesValue || i + 1 >= argc) Usage(program);
        char* value = argv[++i];
        if (strcmp(option, "-dbroot") == 0) {
            snprintf(dataRoot, sizeof dataRoot, "%.*s", static_cast<int>(kPathMax), value);
            SetDataRoot(dataRoot);
        } else if (strcmp(option, "-log") == 0) {
            snprintf(logPath, sizeof logPath, "%.*s", static_cast<int>(kPathMax), value);
        } else if (strcmp(option, "-d") == 0) {
            domain = value;
        } else if (strcmp(option, "-u") == 0) {
            user = value;
        } else {
            password = value;
            memset(value, 0, strlen(value)); // out of ps and /proc/<pid>/cmdline
        }
    }

    TraceLogStart(nullptr, 0, 0, 0, program, logPath);
    signal(SIGPIPE, SIG_IGN);

    // Ctrl-C or the end of input at any of the three fails the start.
    HRESULT hr = S_OK;
    const char* unanswered = nullptr; // what the input ended before
    if (domain.empty() && FAILED(hr = ReadLine("Domain: ", domain))) unanswered = "the domain";
    if (SUCCEEDED(hr) && user.empty() && FAILED(hr = ReadLine("Username: ", user))) unanswered = "the user name";
    if (SUCCEEDED(hr) && password.empty() && FAILED(hr = ReadHiddenLine("Password: ", password)))
        unanswered = "the password";
    std::string why;
    if (hr == E_ABORT)
        why = "cancelled with Ctrl-C.";
    else if (unanswered)
        why = StringPrintf("the input ended before %s was given.", unanswered);
    if (SUCCEEDED(hr)) {
        hr = CClientCmdInstance::GetInstance()->Initialize(user, password, domain);
        if (FAILED(hr))
            why = StringPrintf("%s (error 0X%08X).", FailureWords(hr, "the console could not be set up").c_str(),
                               static_cast<unsigned>(hr));
    }
    WipeText(password);

    // The way out: nothing from here may stop on the terminal (the shell may
    // have taken it back).
    int status = 0;
    if (FAILED(hr)) {
        NoteStopBegins();
        CTerminalGuard::Leave();
        g_TraceLog.Trace("%s failed to start: %s", program, why.c_str());
        fprintf(stderr, "%s failed to start: %s\n", program, why.c_str());
        status = kExitFailed;
    } else {
        RunMessageLoop();
        NoteStopBegins();
        CTerminalGuard::Leave();
        if (CClientCmdInstance::GetInstance()->UnendedLineDropped())
            fprintf(stderr, "%s: 1 line read never ran: the input ended before its Enter.\n", program);
        size_t dropped = CClientCmdInstance::GetInstance()->DroppedLines();
        if (dropped != 0)
            fprintf(stderr, "%s: %zu line%s read never ran: the service or its server link was lost before %s.\n",
                    program, dropped, dropped == 1 ? "" : "s", dropped == 1 ? "it was taken" : "they were taken");
        if (CClientCmdInstance::GetInstance()->EndedOnFailure() || MemoryStopRequested()) {
            g_TraceLog.Trace("%s ended on a failure.", program);
            status = kExitFailed;
        } else {
            g_TraceLog.Trace("%s exited normally.", program);
        }
    }

    RunOrStopForMemory("console stop", [] {
        CClientCmdInstance::GetInstance()->Uninitialize();
        GlobalShutdown();
    });
    // Said once, whether memory ran out while the console ran or as it ended.
    if (MemoryStopRequested()) {
        fprintf(stderr, "%s stopped: memory ran out.\n", program);
        status = kExitFailed;
    }
    TraceLogStop();
    EndMemoryStopGuard();
    return status;
}

// cvservice: prints its banner, reads its command line, starts the trace log
// and the service, runs the process's one message loop on the main thread,
// and shuts down in order when the loop ends.
//
//   cvservice [-dbroot DBROOT] [-log PATH]
//
// Exit status: 0 after an orderly stop; 1 after the usage text (an unknown
// argument, an option without a value, or a value longer than a path may be);
// 2 when the service failed to start (after the same orderly shut-down); 3
// when memory ran out where the work could not go on, which stops the service
// in order too, with a fatal trace line naming memory and the thread.
//
// SIGTERM and SIGINT stop the service in order: they are blocked in every
// thread and taken by one signal thread (sigwait), which posts WM_CLOSE to the
// loop; nothing is done inside a signal handler.
//
// Once memory has run out, the end is certain (MemoryStop.h): a stop, whether
// memory or a signal asked for it, that has not ended within
// MEMORY_STOP_BOUND_MS ends the process with status 3, and an allocation
// failure that reaches std::terminate ends it at once with status 3.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Folders.h"
#include "MemoryStop.h"
#include "ProcessHeap.h"
#include "ServiceInstance.h"
#include "StaticSingleton.h"
#include "TraceLog.h"
#include "Window.h"

namespace {

constexpr const char* kEdition = "Corvantis Professional";
constexpr const char* kVersion = "1.2.0.2350";
constexpr int kExitUsage = 1;
constexpr int kExitStartFailed = 2;
constexpr int kExitNoMemory = 3;

std::atomic<bool> g_stopping{false};

[[noreturn]] void Usage(const char* program)
{
    fprintf(stderr, "Usage: %s [-dbroot DBROOT] [--help]\n", program);
    fprintf(stderr, "-dbroot: specify a writable path to store user data.\n\n");
    exit(kExitUsage);
}

// The signal thread: each SIGTERM or SIGINT asks the loop to end. At the end
// of main it is woken with SIGTERM once g_stopping is set, and returns.
void* SignalThread(void* arg)
{
    const sigset_t* set = static_cast<const sigset_t*>(arg);
    for (;;) {
        int sig = 0;
        if (sigwait(set, &sig) != 0) continue;
        if (g_stopping.load()) return nullptr;
        g_TraceLog.TraceI(TRACE_CAT_ALL, "Signal %d: stopping", sig);
        NoteStopBegins();
        // The set-aside WM_CLOSE first: a stop asked when no memory is left
        // is not lost. Once it is used, a stop is on its way already.
        if (!PostReservedClose()) PostMessage(0, WM_CLOSE, 0, 0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    printf("%s [Version %s]\n", kEdition, kVersion);
    fflush(stdout);

    const char* program = argc > 0 ? argv[0] : "cvservice";
    char logPath[MAX_PATH] = {};
    for (int i = 1; i < argc; i += 2) {
        bool dbroot = strcmp(argv[i], "-dbroot") == 0;
        bool log = strcmp(argv[i], "-log") == 0;
        // A path longer than the limit is refused rather than cut, which
        // would silently name another folder.
        if ((!dbroot && !log) || i + 1 >= argc || strlen(argv[i + 1]) >= MAX_PATH) Usage(program);
        if (dbroot)
            SetDataRoot(argv[i + 1]);
        else
            snprintf(logPath, sizeof logPath, "%s", argv[i + 1]);
    }

    // Blocked before any thread exists, so every thread inherits the mask and
    // only the signal thread ever takes these signals.
    static sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A write to a closed socket fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // Before any thread, while there is memory for the guard's own.
    StartMemoryStopGuard(program, kExitNoMemory);

    // Before any thread: every heap keeps its memory warm for the next document.
    ConfigureProcessHeap();
    TraceLogStart(nullptr, 0, 0, 0, program, logPath);

    pthread_t signalThread;
    bool haveSignalThread = pthread_create(&signalThread, nullptr, SignalThread, &stopSignals) == 0;
    if (!haveSignalThread) g_TraceLog.TraceE(TRACE_CAT_ALL, "No signal thread: SIGTERM and SIGINT are ignored");

    int status = 0;
    HRESULT hr = E_OUTOFMEMORY;
    RunOrStopForMemory("service start", [&] { hr = StartService(); });
    if (FAILED(hr)) {
        g_TraceLog.Trace("%s failed to start due to error %d.", program, hr);
        fprintf(stderr, "%s failed to start due to error %d.\n", program, hr);
        status = kExitStartFailed;
    } else {
        RunMessageLoop();
        if (!MemoryStopRequested()) g_TraceLog.Trace("%s exited normally.", program);
    }
    NoteStopBegins();

    RunOrStopForMemory("service stop", [] {
        StopService();
        GlobalShutdown();
    });
    if (MemoryStopRequested()) {
        g_TraceLog.TraceF(TRACE_CAT_ALL, "%s stopped: memory ran out", program);
        fprintf(stderr, "%s stopped: memory ran out.\n", program);
        status = kExitNoMemory;
    }

    if (haveSignalThread) {
        g_stopping = true;
        pthread_kill(signalThread, SIGTERM);
        pthread_join(signalThread, nullptr);
    }
    TraceLogStop();
    EndMemoryStopGuard();
    return status;
}

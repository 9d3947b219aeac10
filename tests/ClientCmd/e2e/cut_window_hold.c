// Preloaded into cvclientcmd by the end-to-end tests (LD_PRELOAD), to order
// two threads as a loaded machine's scheduler may: every tcsetattr that turns
// the terminal's ICANON off keeps its caller 30 ms after the change (the
// keystroke thread stays inside the raw window in which it takes the typed
// line from the terminal), and every tcgetattr of the main thread waits 10 ms
// first (a hidden prompt that starts meanwhile reads the mode inside that
// window). Nothing else changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static void Hold(long ms)
{
    struct timespec hold = {0, ms * 1000 * 1000};
    nanosleep(&hold, NULL);
}

int tcgetattr(int fd, struct termios* mode)
{
    int (*real)(int, struct termios*) = (int (*)(int, struct termios*))dlsym(RTLD_NEXT, "tcgetattr");
    if (syscall(SYS_gettid) == getpid()) Hold(10);
    return real(fd, mode);
}

int tcsetattr(int fd, int actions, const struct termios* mode)
{
    int (*real)(int, int, const struct termios*) =
        (int (*)(int, int, const struct termios*))dlsym(RTLD_NEXT, "tcsetattr");
    int (*get)(int, struct termios*) = (int (*)(int, struct termios*))dlsym(RTLD_NEXT, "tcgetattr");
    struct termios before;
    int wasCanonical = get(fd, &before) == 0 && (before.c_lflag & ICANON);
    int result = real(fd, actions, mode);
    if (result == 0 && wasCanonical && !(mode->c_lflag & ICANON)) Hold(30);
    return result;
}

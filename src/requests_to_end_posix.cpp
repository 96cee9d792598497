// Requests to end the launcher during an announced run, and the launcher's
// own signals from its marker to the let-go.
//
// The usual requests (a hang-up, Ctrl+C, a quit, SIGTERM) are caught from
// the moment the marker may go out, with no SA_RESTART, so that a write or a
// poll that waits for room returns. Before the marker is out a request ends
// the launcher at once, and the unstarted child with it. Once it is out,
// every other signal but the stops of job control is blocked
// (rt_sigprocmask) and a request is only noted, until the launcher has let
// the child go: a marker never names a program that a signal keeps from
// running. From the let-go on, the handler ends the launcher itself (the
// default put back, and raise), so that no request is left noted between a
// look and a wait; it stays in place to the end of the run, since it then
// does what the default would. A signal the caller ignores stays ignored, and
// no other disposition of the caller's is changed. The stops of job control (SIGTSTP, SIGTTIN, SIGTTOU) stay as the
// caller had them: a launcher stopped meanwhile keeps its child where it is,
// and the job stops as a whole, as a direct start would (Ctrl+Z, TOSTOP).
//
// All of it is one record, `requests`: the one static a signal handler needs.
#include "requests_to_end_posix.hpp"

#include <signal.h>
#include <stddef.h>

namespace {

constexpr int kRequestSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr size_t kRequestSignalCount = sizeof kRequestSignals / sizeof kRequestSignals[0];

struct RequestsToEnd {
    bool caught[kRequestSignalCount];   // the launcher's handler is in place for kRequestSignals[i]
    volatile sig_atomic_t lastRequest;  // the signal of the request that came, or 0
    // Set once the child no longer dies with the launcher: from then on the
    // handler ends the launcher itself.
    volatile sig_atomic_t endAtOnce;
};

RequestsToEnd requests;

void catchRequests();
void endBySignal(int signal);

}  // namespace

// The caller's mask comes from the record, where the spawn read it, before
// the C library's first handler, which may unblock signals of its own (musl
// unblocks 33 and 34): the launcher's mask has not changed since (each spawn
// puts back what it read), and the marker comes once a run.
void holdSignalsFromMarker(KernelSignalMask callerMask) {
    catchRequests();
    KernelSignalMask held = ~KernelSignalMask{0};
    for (size_t i = 0; i < kRequestSignalCount; ++i) {
        const KernelSignalMask request = signalBit(kRequestSignals[i]);
        if (requests.caught[i] && !(callerMask & request)) held &= ~request;
    }
    const KernelSignalMask jobControl = signalBit(SIGTSTP) | signalBit(SIGTTIN) | signalBit(SIGTTOU);
    held &= ~(jobControl & ~callerMask);
    setSignalMask(held);
}

void endIfAsked() {
    const int signal = requests.lastRequest;
    if (signal != 0) endBySignal(signal);
}

void endOnRequestFromNowOn(KernelSignalMask callerMask) {
    setSignalMask(callerMask);
    requests.endAtOnce = 1;
    endIfAsked();
}

void stopCatchingRequests() {
    // Once the handler ends the launcher by the signal itself, it does what
    // the default would: nothing is left to put back, and no request is left
    // noted.
    if (requests.endAtOnce) return;
    for (size_t i = 0; i < kRequestSignalCount; ++i) {
        if (requests.caught[i]) signal(kRequestSignals[i], SIG_DFL);
    }
    endIfAsked();
}

namespace {

void noteRequest(int signal) {
    requests.lastRequest = signal;
    if (requests.endAtOnce) endBySignal(signal);
}

void catchRequests() {
    struct sigaction noting = {};
    noting.sa_handler = noteRequest;  // no SA_RESTART: a waiting write or poll returns
    for (size_t i = 0; i < kRequestSignalCount; ++i) {
        struct sigaction previous;
        requests.caught[i] = sigaction(kRequestSignals[i], &noting, &previous) == 0;
        if (requests.caught[i] && previous.sa_handler == SIG_IGN) {
            sigaction(kRequestSignals[i], &previous, nullptr);
            requests.caught[i] = false;
        }
    }
}

// Ends the launcher by `signal`, as its default action does. Inside the
// signal's own handler, where it is blocked, it acts as the handler returns.
void endBySignal(int signal) {
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
}

}  // namespace

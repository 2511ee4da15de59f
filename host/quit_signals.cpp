/*
 * Carries SIGTERM and SIGINT into the Qt event loop: the signal handler writes one byte to a
 * socket pair, and a notifier on the other end wakes the loop, which empties the pair and calls
 * the quit function.
 */
#include "host/quit_signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace orvelle {

namespace {

// [0] is written by the handler, [1] read by the event loop.
int gPipe[2] = {-1, -1};

void onSignal(int number) {
    const char byte = char(number);
    // Nothing else is safe here; a full pipe just drops the repeat.
    [[maybe_unused]] const auto written = ::write(gPipe[0], &byte, 1);
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> quit, QObject* parent) : QObject(parent), _quit(std::move(quit)) {
    // Without the pair no handlers are installed, so both signals keep the action they had.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gPipe) != 0)
        return;
    _notifier = new QSocketNotifier(gPipe[1], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // The sockets do not block, so reading stops once the pair is empty. Three signals waiting
        // together lead to one quit call.
        while (::read(gPipe[1], bytes, sizeof bytes) > 0) {
        }
        if (_quit)
            _quit();
    });
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

QuitSignals::~QuitSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    if (gPipe[0] >= 0) {
        ::close(gPipe[0]);
        ::close(gPipe[1]);
        gPipe[0] = gPipe[1] = -1;
    }
}

}  // namespace orvelle

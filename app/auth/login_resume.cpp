/*
 * Times a sign-in, waits for the application to return to the front, and decides what happens to
 * the playback it interrupted. The gate time and the pending wait are each used once: reading or
 * settling them empties the member, so the next sign-in starts fresh. loginReplay keeps no state
 * and judges only by its arguments.
 */
#include "app/auth/login_resume.h"

#include "app/auth/one_shot.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvelle {

namespace {

// Near its end a video restarts from the start rather than for its last seconds.
constexpr double kEndMarginSeconds = 10.0;

QCoro::Task<bool> answered(bool value) { co_return value; }

}  // namespace

LoginResume::LoginResume(Clock clock) : _clock(std::move(clock)) {
    if (!_clock)
        _clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

qint64 LoginResume::gated() {
    const qint64 now = _clock();
    _gate = now;
    return now;
}

std::optional<qint64> LoginResume::take() {
    const std::optional<qint64> gate = std::exchange(_gate, std::nullopt);
    if (!gate)
        return std::nullopt;
    // The clock may be a wall clock and can jump: a reading 500 ms before the gate gives 0, one
    // two hours after it gives kMaxMs.
    return std::clamp<qint64>(_clock() - *gate, 0, kMaxMs);
}

LoginForeground::LoginForeground() = default;

// A wait still pending when its owner goes ends as cancelled.
LoginForeground::~LoginForeground() { cancel(); }

QCoro::Task<bool> LoginForeground::wait(bool alreadyInFront) {
    if (alreadyInFront)
        return answered(true);
    if (!_pending)
        _pending = std::make_shared<OneShot<bool>>();
    return OneShot<bool>::wait(_pending);
}

void LoginForeground::_settle(bool value) {
    // The member is emptied before settling, so a wait begun afterwards gets a new one-shot; with
    // nothing pending the call does nothing.
    if (std::shared_ptr<OneShot<bool>> pending = std::exchange(_pending, nullptr))
        pending->settle(value);
}

std::optional<LoginReplay> loginReplay(const LoginPlayback& gate, bool completedNow, bool hiddenSinceGate,
                                       bool playingNow, bool blocked, double durationSec) {
    using std::chrono::milliseconds;
    if (blocked)
        return std::nullopt;
    if (completedNow) {
        // The video was paused before its end at the gate, so its completion since then is not
        // undone.
        if (!gate.playing && !gate.completed)
            return std::nullopt;
        milliseconds at = gate.position;
        // With a duration of 100 s, a gate at 90 s restarts from 0 and one at 89 s restarts at 89
        // s. An unknown, infinite or NaN duration turns the margin off.
        const bool nearEnd = std::isfinite(durationSec) && durationSec > 0 &&
                             double(gate.position.count()) / 1000.0 >= durationSec - kEndMarginSeconds;
        if (gate.completed || nearEnd)
            at = milliseconds(0);
        return LoginReplay{QStringLiteral("restarted"), at};
    }
    // Resumes only what going to the background may have stopped; a pause without it is left as it
    // is.
    if (gate.playing && !playingNow && hiddenSinceGate)
        return LoginReplay{QStringLiteral("resumed"), std::nullopt};
    return std::nullopt;
}

}  // namespace orvelle

#pragma once
// What carries an interrupted playback across a sign-in. A signed-out user
// who asks the player for a translation is sent to the browser; the player
// stops at a gate first. `LoginResume` measures how long the sign-in took,
// `LoginPlayback` keeps how the player stood at the gate, `LoginForeground`
// waits until the application is in front again, and `loginReplay` decides
// whether playback is restarted, resumed or left alone afterwards.
//
// Only the play state and the position are kept: nothing of the sign-in
// itself (no token, code or address) passes through here.

#include <QString>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

template <typename T>
class OneShot;

// How the player stood at the gate.
struct LoginPlayback {
    bool playing = false;
    bool completed = false;
    std::chrono::milliseconds position{0};
};

// The time of the pending gate, in whole milliseconds of its clock.
class LoginResume {
public:
    using Clock = std::function<qint64()>;

    // A sign-in is not worth more than an hour of measure.
    static constexpr qint64 kMaxMs = 3'600'000;

    // Wall-clock milliseconds since the epoch when `clock` is empty.
    explicit LoginResume(Clock clock = {});

    // Sets the gate to now and answers the reading.
    qint64 gated();
    // The milliseconds since the gate (0 .. kMaxMs, a clock that went back
    // gives 0), or none without a gate; the gate is cleared either way.
    std::optional<qint64> take();
    // Drops the gate without reading it.
    void clear() { _gate.reset(); }
    bool pending() const { return _gate.has_value(); }

private:
    Clock _clock;
    std::optional<qint64> _gate;
};

// A one-shot wait for the application to come back to the front. Every
// waiter while one is pending shares it; `resumed` completes it with true,
// `cancel` with false (the screen is closing). Waiters resume from the event
// loop, after the call that settled.
class LoginForeground {
public:
    LoginForeground();
    ~LoginForeground();
    LoginForeground(const LoginForeground&) = delete;
    LoginForeground& operator=(const LoginForeground&) = delete;

    // True at once when `alreadyInFront` (no wait is made); else the pending
    // wait, made by the first caller.
    QCoro::Task<bool> wait(bool alreadyInFront);
    void resumed() { _settle(true); }
    void cancel() { _settle(false); }
    bool waiting() const { return bool(_pending); }

private:
    void _settle(bool value);

    std::shared_ptr<OneShot<bool>> _pending;
};

// What to do with playback once the translation runs after the sign-in.
struct LoginReplay {
    // "restarted" (with a position) or "resumed" (without).
    QString action;
    std::optional<std::chrono::milliseconds> position;

    bool operator==(const LoginReplay&) const = default;
};

// `gate`: the player at the gate. `completedNow`, `playingNow`: the player
// now. `hiddenSinceGate`: the application went to the background after the
// gate. `blocked`: the player is busy with something else. `durationSec`: the
// media's duration, 0 when unknown.
std::optional<LoginReplay> loginReplay(const LoginPlayback& gate, bool completedNow, bool hiddenSinceGate,
                                       bool playingNow, bool blocked, double durationSec);

}  // namespace orvelle

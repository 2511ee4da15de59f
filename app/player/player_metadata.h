#pragma once
// Waiting for a value on one of the player's streams, and judging its track
// list. A stream here is anything that can be listened to and that ends: the
// player's readings end when the player is disposed.

#include "app/player/mpv_player.h"
#include "app/core/base/once_signal.h"

#include <QObject>
#include <QPointer>
#include <qcorosignal.h>
#include <qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvelle {

// The wait for a player reading gave up.
class MetadataTimeout : public std::runtime_error {
public:
    MetadataTimeout() : std::runtime_error("timed out waiting for a player reading") {}
};

template <typename T>
struct PlayerStream {
    using OnValue = std::function<void(const T&)>;
    using OnError = std::function<void(std::exception_ptr)>;
    using OnDone = std::function<void()>;
    using Cancel = std::function<void()>;
    // Starts listening; answers how to stop (which may throw).
    std::function<Cancel(OnValue, OnError, OnDone)> listen;
};

// Changes of the player's duration, in seconds; ends when the player is disposed.
PlayerStream<double> durationStream(MpvPlayer* player);
// The player's track list at each change; ends when the player is disposed.
PlayerStream<QList<MpvTrack>> tracksStream(MpvPlayer* player);

// Waits for the first value on `stream` that passes `test`. The stream is
// listened to before `beforeRead` runs, so that nothing it causes is missed;
// `beforeRead` answering anything but true ends the wait with nothing at once.
// The end of the stream answers nothing; an error on it, or thrown by the
// test, fails the wait; past `timeout` it fails with MetadataTimeout. The
// listening always stops before the call returns.
template <typename T>
QCoro::Task<std::optional<T>> readPlayerMetadata(PlayerStream<T> stream, std::function<bool(const T&)> test,
                                                 std::function<QCoro::Task<bool>()> beforeRead = {},
                                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    struct State {
        bool settled = false;
        bool timedOut = false;
        std::optional<T> value;
        std::exception_ptr error;
        OnceSignal notifier;
        void settle() {
            settled = true;
            notifier.fire();
        }
    };
    auto state = std::make_shared<State>();
    typename PlayerStream<T>::Cancel cancel = stream.listen(
        [state, test](const T& value) {
            if (state->settled)
                return;
            try {
                if (!test(value))
                    return;
                state->value = value;
            } catch (...) {
                state->error = std::current_exception();
            }
            state->settle();
        },
        [state](std::exception_ptr error) {
            if (state->settled)
                return;
            state->error = std::move(error);
            state->settle();
        },
        [state] {
            if (!state->settled)
                state->settle();
        });

    std::exception_ptr failure;
    bool read = true;
    try {
        if (beforeRead)
            read = co_await beforeRead();
        if (read && !state->settled) {
            if (timeout)
                // Weakly: the time-out's timer belongs to the state, which must
                // not keep itself alive once the wait is over.
                state->notifier.fireAfter(*timeout, [weak = std::weak_ptr<State>(state)] {
                    if (const auto held = weak.lock())
                        held->timedOut = true;
                });
            co_await qCoro(&state->notifier, &OnceSignal::fired);
            if (state->timedOut && !state->settled)
                throw MetadataTimeout();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        if (cancel)
            cancel();
    } catch (...) {
        if (!failure && !(read && state->error))
            failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
    if (!read)
        co_return std::nullopt;
    if (state->error)
        std::rethrow_exception(state->error);
    co_return state->value;
}

// True unless the id is one of the player's pseudo-tracks ("auto", "no").
bool isRealTrackId(const QString& id);
// The track list names at least one real audio or video track.
bool playerTracksKnown(const QList<MpvTrack>& tracks);
// The tracks are known and none is a real audio track. Unknown tracks never
// count as lacking audio.
bool playerTracksLackAudio(const QList<MpvTrack>& tracks);

// Sets one libmpv property. A refusal is handed to `onFailure` first and then
// fails the call with the same error.
QCoro::Task<> setNativePropertyWithScene(std::function<void(const QString&, const QString&)> setter, QString name,
                                         QString value, std::function<void(const std::exception&)> onFailure);

}  // namespace orvelle

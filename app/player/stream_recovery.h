#pragma once
// Bringing a broken remote stream back without the user's help: make sure
// the media gateway still listens, give libmpv a few seconds to reconnect by
// itself, then re-open the media where it was lost and watch whether it plays
// on. The screen hands in every operation, so the flow runs against a fake
// gateway and a fake clock as well as the real ones.

#include "ov_gateway/open_diagnostics.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace orvelle {

class Clock;
class TaskScope;

enum class StreamRecovery { self, reopened, left, failed, exhausted };
// "self", "reopened", "left", "failed", "recovery_exhausted"
QString streamRecoveryWire(StreamRecovery recovery);

struct StreamRecoveryOutcome {
    StreamRecovery recovery = StreamRecovery::left;
    // How far the gateway's open of the source got when recovery failed.
    std::optional<QString> stage;
    // The last upstream status when the upstream refused after the re-open.
    std::optional<int> status;

    static StreamRecoveryOutcome of(StreamRecovery recovery) { return {recovery, std::nullopt, std::nullopt}; }
    // The failure report's recovery facts.
    nlohmann::ordered_json props(qint64 backgroundMs, bool gatewayRebound) const;
};

// Tells that the position moved forward by half a second without jumps.
class StreamProgress {
public:
    bool advanced(double position);
    void reset();

    std::optional<double> anchor;
    std::optional<double> last;
};

// Automatic attempts between two times the application is hidden.
struct StreamRecoveryBudget {
    // Automatic attempts since the application was last hidden.
    int consecutive = 0;
    // Automatic attempts of the screen's life; numbers them.
    int total = 0;
    // Times the application was hidden while no recovery ran.
    int hides = 0;

    // Counts an attempt and answers its number.
    int take();
    void onHide(bool recoveryRunning);
};

// True for the losses a re-open can mend: "network_error", "stream_error".
bool streamLossRecoverable(const QString& category);
// The player errors that do not end the watch of a re-opened stream.
bool streamReopenTolerates(const QString& category);
// The open was cut short by the application going to the background.
bool openInterruptedByBackground(qint64 backgroundMs, std::optional<qint64> hiddenAtMs,
                                 std::optional<qint64> openStartMs);
// How long the application had been in the background before `nowMs`, in
// milliseconds (0 .. one day); 0 when it came back more than a minute ago.
qint64 backgroundMsBefore(std::optional<qint64> hiddenAtMs, qint64 nowMs, std::optional<qint64> shownAtMs);

// One attempt to bring a lost stream back.
class StreamLossRecovery {
public:
    // True when the gateway had to bind again; throws when it cannot listen.
    std::function<QCoro::Task<bool>(std::chrono::milliseconds probe)> ensureListening;
    std::function<std::optional<OpenCounts>()> openCounts;
    // Opens the media again at `position` seconds, playing when asked.
    std::function<QCoro::Task<>(double position, bool play)> reopen;
    std::function<double()> position;
    std::function<bool()> shouldPlay;
    std::function<bool()> durationKnown;
    // The screen lives, its view is active and the application is in front.
    std::function<bool()> canAct;
    std::function<bool()> isMounted;
    std::function<bool()> isForeground;
    // The gateway was bound again while the application was in the background.
    bool gatewayRebound = false;
    StreamProgress progress;
    std::chrono::milliseconds pollInterval{250};
    // Zero when the player has given the stream up: no wait at all.
    std::chrono::milliseconds selfWait{5000};
    std::chrono::milliseconds reopenWait{15000};
    std::chrono::milliseconds maxWait{3600000};
    // The wall clock; the system clock when none.
    Clock* clock = nullptr;
    // The owner's work: its cancellation ends a wait between polls at once,
    // as leaving ("left"). None: every poll waits its full interval. Used
    // only right after isMounted() held, so it lives as long as the owner.
    TaskScope* scope = nullptr;
    bool reopening = false;
    // The first error of the re-open that recovery does not tolerate.
    std::optional<QString> error;

    static constexpr std::chrono::milliseconds kGatewayProbe{2000};
    // A player request this long before the loss or later is a reconnect.
    static constexpr qint64 kSelfSlackMs = 2000;

    // The object must live until the task ends.
    QCoro::Task<StreamRecoveryOutcome> run(std::function<double()> resumePosition, qint64 lossAtMs);
    void noteError(const QString& category);

private:
    QCoro::Task<StreamRecoveryOutcome> _run(std::function<double()> resumePosition, qint64 lossAtMs);
    QCoro::Task<StreamRecoveryOutcome> _attempt(std::function<double()> resumePosition, qint64 lossAtMs);
    // Waits one poll interval; false when the owner was cancelled meanwhile.
    QCoro::Task<bool> _poll();
    Clock& _clock() const;
};

}  // namespace orvelle

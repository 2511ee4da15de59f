#pragma once
// What the user lived through while watching with translation on, for one
// translation attempt: how long viewing counted, how much of it waited for
// captions (before the first cue, after a seek, during ordinary playback) and
// in which window phase, how long playback stalled, how many seconds played
// with captions at hand, how many distinct cues were drawn and how quickly
// captions came back after seeks. Reported as "app_viewing" with the
// attempt's window and lookup timings: after 60 s of counted playing, then at
// most every 10 minutes while the totals change, when the application goes to
// the background, and at the end.
//
// The hub creates and lists it (`Analytics::startViewing`); the player feeds
// a sample on every tick, every drawn cue and every user seek, and ends it.
// Times are the hub's monotonic milliseconds only, so a step of the wall
// clock never counts as waiting or playing.

#include "app/telemetry/playback_telemetry.h"
#include "app/telemetry/viewing_telemetry.h"
#include "ov_protocol/cue.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

class ViewingTracker : public LiveViewing, public std::enable_shared_from_this<ViewingTracker> {
public:
    using Json = nlohmann::ordered_json;
    // A current sample of the player, or none when there is nothing to read.
    using Sampler = std::function<std::optional<ViewingSample>()>;
    // Phase name → milliseconds, in the order the phases were first met.
    using Bucket = std::vector<std::pair<QString, std::int64_t>>;

    static constexpr std::int64_t kPairMaxMs = 2'000;
    static constexpr std::int64_t kSettleMs = 3'000;
    static constexpr double kLandingSeconds = 2.0;
    static constexpr double kFirstPeriodicSeconds = 60.0;
    static constexpr std::int64_t kPeriodicEveryMs = 600'000;

    ViewingTracker(Analytics& hub, std::shared_ptr<TranslateAttempt> attempt);
    ~ViewingTracker() override;
    ViewingTracker(const ViewingTracker&) = delete;
    ViewingTracker& operator=(const ViewingTracker&) = delete;

    void setSampler(Sampler sampler) { _sampler = std::move(sampler); }

    void sample(const ViewingSample& s);
    // A drawn cue at media `position` in `window`; cues are told apart by value.
    void cueDrawn(const Cue& cue, bool translationShown, std::int64_t window, double position);
    void seekIssued(std::int64_t targetWindow, double target, double origin);
    // A last sample, then a report with the trigger "background"; it stays live.
    void background();
    void endWith(const QString& reason, const std::optional<ViewingSample>& last);
    void end(const QString& reason);

    const TranslateAttempt* attempt() const override { return _attempt.get(); }
    std::int64_t firstWaitTotalMs() const override { return _firstWaitMs; }
    void backgrounded() override { background(); }

    // State, for tests.
    bool ended() const { return _ended; }
    std::int64_t eligibleMs() const { return _eligibleMs; }
    std::int64_t waitMs() const { return _waitMs; }
    std::int64_t stallMs() const { return _stallMs; }
    std::int64_t maxWaitMs() const { return _maxWaitMs; }
    std::int64_t seekWaitMs() const { return _seekWaitMs; }
    std::int64_t runWaitMs() const { return _runWaitMs; }
    double playedSeconds() const { return _playedSeconds; }
    double captionSeconds() const { return _captionSeconds; }
    std::int64_t seeks() const { return _seeks; }
    std::int64_t seekRecovered() const { return _seekRecovered; }
    std::int64_t seekRecoveryMs() const { return _seekRecoveryMs; }
    std::int64_t cues() const { return _cues; }
    bool seekWaiting() const { return _seekWaiting; }
    bool seekSettling() const { return _seekSettling; }
    const Bucket& waitBucket(const QString& name) const;

    // The report's "caption" and "playback" of a last sample.
    static QString captionState(const std::optional<ViewingSample>& last);
    static QString playbackState(const std::optional<ViewingSample>& last);
    // The phase with the most time; a later one wins only with strictly more.
    static std::optional<QString> largestPhase(const Bucket& bucket);

private:
    std::int64_t now() const;
    QString totals() const;
    void _send(const QString& trigger, const std::optional<QString>& reason = std::nullopt);

    QPointer<Analytics> _hub;
    std::shared_ptr<TranslateAttempt> _attempt;
    std::int64_t _startedAt;
    std::int64_t _eligibleMs = 0;
    std::int64_t _waitMs = 0;
    std::int64_t _stallMs = 0;
    std::int64_t _maxWaitMs = 0;
    std::int64_t _firstWaitMs = 0;
    std::int64_t _seekWaitMs = 0;
    // "first", "seek", "play".
    Bucket _waitPhases[3];
    std::int64_t _runWaitMs = 0;
    bool _cueSeen = false;
    bool _seekWaiting = false;
    double _playedSeconds = 0;
    double _captionSeconds = 0;
    std::int64_t _seeks = 0;
    std::int64_t _seekRecovered = 0;
    std::int64_t _seekRecoveryMs = 0;
    std::int64_t _cues = 0;
    std::optional<ViewingSample> _lastSample;
    std::optional<std::int64_t> _lastSampleAt;
    std::optional<Cue> _lastCue;
    std::optional<std::int64_t> _seekAt;
    std::optional<double> _seekTarget;
    std::optional<std::int64_t> _seekWindow;
    bool _seekLanded = false;
    bool _seekSettling = false;
    std::int64_t _settleAt = 0;
    std::optional<double> _seekFrom;
    bool _ended = false;
    bool _periodicStarted = false;
    std::int64_t _lastPeriodicAt = 0;
    QString _lastTotals;
    Sampler _sampler;
};

}  // namespace orvelle

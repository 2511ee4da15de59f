/*
 * Turns pairs of successive player samples into waiting, stalling and playing totals and sends
 * them as reports. `sample` credits the time between two samples only when both count as viewing;
 * `seekIssued` opens a seek that later samples mark as landed and `cueDrawn` marks as recovered.
 * These three share the seek state, so a seek has to be issued before the samples that follow it.
 * `_send` reads the running totals without resetting them, so each report covers the viewing from
 * its start.
 */
#include "app/telemetry/viewing_tracker.h"

#include "app/core/base/window_phase_name.h"
#include "app/telemetry/translate_attempt.h"

#include <algorithm>
#include <cmath>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kDayMs = 86'400'000;
// The order here, in `BucketIndex` and in the phase keys of `_send` must agree, as all three index
// `_waitPhases`.
constexpr const char* kBucketNames[] = {"first", "seek", "play"};
enum BucketIndex { kFirst, kSeek, kPlay };

bool readyWithCues(const ViewingSample& s) { return s.phase == WindowPhase::ready && s.hasCues; }
bool withoutSpeech(const ViewingSample& s) { return s.phase == WindowPhase::noSpeech; }

bool counts(const ViewingSample& s) { return s.foreground && s.playing && s.translationShown && !s.ended; }

void add(ViewingTracker::Bucket& bucket, const QString& phase, std::int64_t ms) {
    for (auto& [name, total] : bucket) {
        if (name == phase) {
            total += ms;
            return;
        }
    }
    bucket.emplace_back(phase, ms);
}

std::int64_t clampMs(std::int64_t ms) { return std::clamp<std::int64_t>(ms, 0, kDayMs); }

std::int64_t wholeSeconds(double seconds) {
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    if (!std::isfinite(seconds))
        return 0;
    return std::int64_t(std::floor(std::clamp(seconds, 0.0, 86'400.0)));
}

}  // namespace

ViewingTracker::ViewingTracker(Analytics& hub, std::shared_ptr<TranslateAttempt> attempt)
    : _hub(&hub), _attempt(std::move(attempt)), _startedAt(hub.clock().monotonicMs()) {}

ViewingTracker::~ViewingTracker() {
    if (_hub)
        _hub->viewingEnded(this);
}

std::int64_t ViewingTracker::now() const { return _hub ? _hub->clock().monotonicMs() : _startedAt; }

const ViewingTracker::Bucket& ViewingTracker::waitBucket(const QString& name) const {
    for (int i = 0; i < 3; ++i) {
        if (name == QLatin1String(kBucketNames[i]))
            return _waitPhases[i];
    }
    static const Bucket none;
    return none;
}

void ViewingTracker::sample(const ViewingSample& s) {
    if (_ended)
        return;
    const std::optional<ViewingSample> previous = _lastSample;
    const std::optional<std::int64_t> previousAt = _lastSampleAt;
    const std::int64_t at = now();
    _lastSample = s;
    _lastSampleAt = at;

    bool landedNow = false;
    if (_seekTarget) {
        const double toTarget = std::abs(s.position - *_seekTarget);
        // Being near the target is not enough on a short seek: going from 100 to 101, position
        // 100.4 is within 2 s but still closer to the origin, while 100.6 has landed.
        if (toTarget <= kLandingSeconds && (!_seekFrom || toTarget < std::abs(s.position - *_seekFrom))) {
            landedNow = true;
            _seekLanded = true;
            if (s.covered())
                _seekWaiting = false;
        }
    }

    // While a seek settles, the samples show the old place or none at all.
    if (_seekSettling) {
        if (!landedNow && at - _settleAt <= kSettleMs)
            return;
        // The sample that ends the settling, by landing or after more than 3 s, only becomes the
        // start of the next pair; the time before it is credited to nothing.
        _seekSettling = false;
        return;
    }

    if (!previous || !previousAt)
        return;
    const std::int64_t dt = at - *previousAt;
    // A pair more than 2 s apart, or with either end not counting, is dropped whole and breaks the
    // current wait run.
    if (!(dt > 0 && dt <= kPairMaxMs && counts(*previous) && counts(s))) {
        _runWaitMs = 0;
        return;
    }

    _eligibleMs += dt;
    if (s.covered())
        _seekWaiting = false;

    // Both ends have to lack captions, so the step in which they arrive or vanish is not waiting.
    const bool missing = !previous->covered() && !s.covered();
    if (missing) {
        _waitMs += dt;
        if (!_cueSeen)
            _firstWaitMs += dt;
        if (_cueSeen && _seekWaiting)
            _seekWaitMs += dt;
        // Until a cue was drawn, the wait is a first wait even after a seek.
        const int bucket = !_cueSeen ? kFirst : _seekWaiting ? kSeek : kPlay;
        add(_waitPhases[bucket], s.phase ? windowPhaseName(*s.phase) : QStringLiteral("none"), dt);
    }
    // Only waits in ordinary playback build a run: three missing steps of 500 ms give 1500, and
    // the next covered sample resets it while the maximum stays.
    _runWaitMs = missing && _cueSeen && !_seekWaiting ? _runWaitMs + dt : 0;
    _maxWaitMs = std::max(_maxWaitMs, _runWaitMs);

    if (previous->buffering && s.buffering && s.position == previous->position)
        _stallMs += dt;

    const double advance = s.position - previous->position;
    if (advance > 0) {
        // Tells playing from a jump: at rate 2 over 1000 ms, up to 2.5 s of advance is accepted.
        // Rates below 1 are treated as 1.
        const double allowance = std::clamp(s.rate, 1.0, 4.0) * double(dt) / 1000.0 + 0.5;
        // Across a window change with a different caption state the advance fits neither side, so
        // it is left out.
        const bool sameState = previous->window == s.window ||
                               (readyWithCues(*previous) == readyWithCues(s) &&
                                withoutSpeech(*previous) == withoutSpeech(s));
        if (advance <= allowance && sameState) {
            _playedSeconds += advance;
            if (readyWithCues(*previous) && readyWithCues(s))
                _captionSeconds += advance;
        }
    }

    if (!_periodicStarted && _playedSeconds >= kFirstPeriodicSeconds) {
        _periodicStarted = true;
        _lastPeriodicAt = at;
        _send(QStringLiteral("periodic"));
    } else if (_periodicStarted && at - _lastPeriodicAt >= kPeriodicEveryMs) {
        // The time moves on even when nothing is sent, so unchanged totals are looked at again
        // only 10 minutes later.
        _lastPeriodicAt = at;
        if (totals() != _lastTotals)
            _send(QStringLiteral("periodic"));
    }
}

void ViewingTracker::cueDrawn(const Cue& cue, bool translationShown, std::int64_t window, double position) {
    if (_ended || !translationShown)
        return;
    _cueSeen = true;
    // Before landing, a cue may still belong to the old place and does not end the wait.
    if (_seekLanded)
        _seekWaiting = false;
    if (_lastCue != cue) {
        _cues += 1;
        _lastCue = cue;
    }
    // Once landed, the first cue from 1 s before the target onwards, in the target window or the
    // next, recovers the seek. Issued at 5000 and drawn at 5800, it adds 800 ms; the reset keeps
    // later cues from adding again.
    if (_seekAt && _seekLanded && _seekTarget && _seekWindow && position >= *_seekTarget - 1.0 &&
        (window == *_seekWindow || window == *_seekWindow + 1)) {
        _seekRecovered += 1;
        _seekRecoveryMs += now() - *_seekAt;
        _seekAt.reset();
    }
}

void ViewingTracker::seekIssued(std::int64_t targetWindow, double target, double origin) {
    if (_ended)
        return;
    _seeks += 1;
    _runWaitMs = 0;
    _seekWaiting = true;
    _seekFrom = origin;
    // A seek to its own origin can't pass the landing test, which wants the target strictly nearer
    // than the origin, so it counts as landed at once.
    _seekLanded = target == origin;
    _seekSettling = target != origin;
    _settleAt = now();
    // Replaces a seek still unrecovered, which then never counts as recovered.
    _seekAt = _settleAt;
    _seekTarget = target;
    _seekWindow = targetWindow;
}

void ViewingTracker::background() {
    if (_ended)
        return;
    if (_sampler) {
        if (const std::optional<ViewingSample> last = _sampler())
            sample(*last);
    }
    // Asked again because the sampler may have ended the viewing.
    if (!_ended)
        _send(QStringLiteral("background"));
}

void ViewingTracker::endWith(const QString& reason, const std::optional<ViewingSample>& last) {
    if (_ended)
        return;
    if (last)
        sample(*last);
    end(reason);
}

void ViewingTracker::end(const QString& reason) {
    if (_ended)
        return;
    _send(QStringLiteral("end"), reason);
    _ended = true;
    if (_hub)
        _hub->viewingEnded(this);
}

QString ViewingTracker::totals() const {
    // Seconds are floored: going from 12.1 to 12.9 leaves the text unchanged, 13.0 changes it.
    return QStringList{QString::number(_eligibleMs),
                       QString::number(_waitMs),
                       QString::number(_stallMs),
                       QString::number(std::floor(_playedSeconds), 'f', 0),
                       QString::number(std::floor(_captionSeconds), 'f', 0),
                       QString::number(_seeks),
                       QString::number(_seekRecovered),
                       QString::number(_cues)}
        .join(QLatin1Char(':'));
}

QString ViewingTracker::captionState(const std::optional<ViewingSample>& last) {
    if (!last)
        return QStringLiteral("waiting");
    if (!last->translationShown)
        return QStringLiteral("source_mode");
    if (last->showingCue)
        return QStringLiteral("showing");
    // "gap" means cues are ready but none is on screen; `WindowPhase::gap` is reported as "failed"
    // below.
    if (readyWithCues(*last))
        return QStringLiteral("gap");
    if (withoutSpeech(*last))
        return QStringLiteral("no_speech");
    if (last->phase == WindowPhase::failed || last->phase == WindowPhase::gap)
        return QStringLiteral("failed");
    return QStringLiteral("waiting");
}

QString ViewingTracker::playbackState(const std::optional<ViewingSample>& last) {
    if (!last)
        return QStringLiteral("paused");
    if (last->ended)
        return QStringLiteral("ended");
    if (!last->playing)
        return QStringLiteral("paused");
    if (last->buffering)
        return QStringLiteral("buffering");
    return QStringLiteral("playing");
}

std::optional<QString> ViewingTracker::largestPhase(const Bucket& bucket) {
    std::optional<std::pair<QString, std::int64_t>> best;
    for (const auto& entry : bucket) {
        if (entry.second > 0 && (!best || entry.second > best->second))
            best = entry;
    }
    if (!best)
        return std::nullopt;
    return best->first;
}

void ViewingTracker::_send(const QString& trigger, const std::optional<QString>& reason) {
    // Stored for background reports too, so the next periodic one compares with the latest report
    // of either kind.
    _lastTotals = totals();
    if (!_hub)
        return;
    Json props = Json::object();
    props["source"] = _attempt ? _attempt->source().toStdString() : std::string();
    props["attempt"] = _attempt ? _attempt->attempt().toStdString() : std::string();
    props["trigger"] = trigger.toStdString();
    if (reason)
        props["endReason"] = reason->toStdString();
    props["elapsedMs"] = clampMs(now() - _startedAt);
    props["eligibleMs"] = clampMs(_eligibleMs);
    props["waitMs"] = clampMs(_waitMs);
    props["stallMs"] = clampMs(_stallMs);
    props["maxWaitMs"] = clampMs(_maxWaitMs);
    props["firstWaitMs"] = clampMs(_firstWaitMs);
    props["seekWaitMs"] = clampMs(_seekWaitMs);
    const char* phaseKeys[] = {"firstWaitPhase", "seekWaitPhase", "playWaitPhase"};
    for (int i = 0; i < 3; ++i) {
        if (const std::optional<QString> phase = largestPhase(_waitPhases[i]))
            props[phaseKeys[i]] = phase->toStdString();
    }
    props["playedSeconds"] = wholeSeconds(_playedSeconds);
    props["captionSeconds"] = wholeSeconds(_captionSeconds);
    props["seeks"] = std::clamp<std::int64_t>(_seeks, 0, 10'000);
    props["seekRecovered"] = std::clamp<std::int64_t>(_seekRecovered, 0, 10'000);
    props["seekRecoveryMs"] = clampMs(_seekRecoveryMs);
    props["cues"] = std::clamp<std::int64_t>(_cues, 0, 1'000'000);
    props["caption"] = captionState(_lastSample).toStdString();
    props["playback"] = playbackState(_lastSample).toStdString();
    if (_attempt) {
        // `update` overwrites, so an attempt key with the same name would replace a value set
        // above.
        props.update(_attempt->windowTimingProps());
        props.update(_attempt->lookupProps());
    }
    _hub->track(QStringLiteral("app_viewing"), props);
}

}  // namespace orvelle

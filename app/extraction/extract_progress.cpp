/*
 * Keeps a running account of the time spent in each step of one extraction. enter closes the
 * current step into the totals and starts the next, while read notes how far the player has got.
 * The step in progress shows only in stepMs until it is left.
 */
#include "app/extraction/extract_progress.h"

namespace orvelle {

QString extractOwnerName(ExtractOwner owner) {
    return owner == ExtractOwner::Whole ? QStringLiteral("whole") : QStringLiteral("playback");
}

ExtractProgress::ExtractProgress(ExtractOwner owner, Clock& clock)
    : _owner(owner), _clock(&clock), _stepStartedMs(clock.monotonicMs()) {}

void ExtractProgress::enter(const QString& step) {
    if (step == _step)
        return;
    // Taken before the step and its start time change, or the time would go to the wrong step. A
    // step entered twice, say for 30 and 20 ms, keeps one entry of 50.
    const std::int64_t spent = stepMs();
    bool found = false;
    for (auto& [name, total] : _totals) {
        if (name == _step) {
            total += spent;
            found = true;
            break;
        }
    }
    if (!found)
        _totals.emplace_back(_step, spent);
    _step = step;
    _stepStartedMs = _clock->monotonicMs();
    if (step == QLatin1String("drain"))
        _readPosition.reset();
}

void ExtractProgress::read(double start, double position) {
    _readStart = start;
    _readPosition = position;
}

std::int64_t ExtractProgress::stepMs() const { return _clock->monotonicMs() - _stepStartedMs; }

namespace {

// The finished step that took longest; the first of equals wins.
const std::pair<QString, std::int64_t>* longestStep(const std::vector<std::pair<QString, std::int64_t>>& totals) {
    // The pointer leads into the totals, so it must not be kept across a later enter.
    const std::pair<QString, std::int64_t>* best = nullptr;
    for (const auto& entry : totals)
        if (!best || entry.second > best->second)
            best = &entry;
    return best;
}

}  // namespace

std::optional<QString> ExtractProgress::prevStep() const {
    const auto* best = longestStep(_totals);
    if (!best)
        return std::nullopt;
    return best->first;
}

std::optional<std::int64_t> ExtractProgress::prevStepMs() const {
    const auto* best = longestStep(_totals);
    if (!best)
        return std::nullopt;
    return best->second;
}

}  // namespace orvelle

#pragma once
// What the viewing reports share with the attempt report: whether drawn
// captions carry real content, and the live viewing tracker of an attempt.

#include "app/telemetry/analytics.h"
#include "ov_protocol/cue.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvelle {

class TranslateAttempt;

// A text that is nothing but an interjection ("ok!", "はい。", "Got it.")
// once whitespace, punctuation and symbols are removed and it is lower-cased.
bool isInterjectionOnly(const QString& text);

// At least three non-empty texts (trimmed), one of them more than an interjection.
bool windowHasContent(const std::vector<Cue>& cues);

// Decides the one drawing that makes an attempt's captions count as real
// content: the third distinct cue drawn in one window whose cues have content.
// Cues are told apart by value: the player draws copies of the session's cues,
// and two cues with the same times and texts are the same cue.
class ContentfulCounter {
public:
    // True exactly once per counter.
    bool drawn(const Cue& cue, std::int64_t window, const std::vector<Cue>& windowCues);
    bool done() const { return _done; }

private:
    std::optional<std::int64_t> _window;
    std::vector<Cue> _seen;
    bool _done = false;
};

// A viewing tracker that is listed with the hub's viewing registry and
// belongs to an attempt; the first-cue report reads its first wait.
class LiveViewing : public BackgroundReport {
public:
    virtual const TranslateAttempt* attempt() const = 0;
    // The time spent waiting for the first captions so far.
    virtual std::int64_t firstWaitTotalMs() const = 0;
};

}  // namespace orvelle

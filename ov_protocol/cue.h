#pragma once
// Cues and jobs: what the service answers for one window's translation.
//
// The parsers here are strict, unlike the configuration readers: a required
// field that is missing or of the wrong type fails the parse with
// JsonTypeError, an unknown status with FormatError. Nothing is repaired.

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvelle {

// One timed subtitle: [start, end) in media seconds. Kept exactly as it came:
// no ordering or emptiness is enforced.
struct Cue {
    double start = 0;
    double end = 0;
    QString text;                        // the translated text
    std::optional<QString> sourceText;  // the recognised spoken text, when sent

    // Keys "start", "end", "text" (required) and "sourceText" (text or null).
    static Cue fromJson(const nlohmann::ordered_json& json);
    // "sourceText" is written only when present.
    nlohmann::ordered_json toJson() const;
    // "Cue[1.0, 2.5) text"
    QString toString() const;

    friend bool operator==(const Cue&, const Cue&) = default;
};

enum class JobStatus { pending, running, done, noSpeech, failed, expired };

// Wire name: "pending", "running", "done", "no_speech", "failed", "expired".
QString jobStatusWireName(JobStatus status);
// Exact (case-sensitive) match of a wire name; otherwise FormatError
// "unknown job status: <text>".
JobStatus parseJobStatus(const QString& text);
// done, noSpeech, failed and expired end a job.
bool isTerminal(JobStatus status);

struct Job {
    QString jobKey;
    JobStatus status = JobStatus::pending;
    std::vector<Cue> cues;                  // in the service's order
    std::optional<QString> errorCode;       // failure code of a failed job
    std::optional<std::int64_t> updatedAt;  // the service's time stamp, fraction cut
    std::optional<QString> detectedLanguage;

    static Job fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;

    friend bool operator==(const Job&, const Job&) = default;
};

// True when `text` holds at least one Unicode letter or digit (categories L, N).
bool hasLetterOrDigit(const QString& text);

// The cue to show at `position`: the first cue, searching `primary` then
// `secondary` in list order, with start <= position < end whose text (or,
// failing that, source text) has a letter or digit. Callers pass the cues of
// the window holding the position and of the next window. None if no cue fits.
std::optional<Cue> cueAt(const std::vector<Cue>& primary, const std::vector<Cue>& secondary,
                         double position);

}  // namespace orvelle

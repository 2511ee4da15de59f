#pragma once
// Why and where an audio extraction failed, in a few safe, enumerable words:
// the stage, the reason, how long the failed attempt ran, and a cause code
// that never carries a path, an address or free text.

#include "app/core/base/clock.h"
#include "app/extraction/extract_progress.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace orvelle {

struct AudioSpan;

enum class ExtractStage { Create, Setup, Open, Drain, Cleanup, ReadPcm };
enum class ExtractReason { NativeError, Exception, Timeout, MissingPcm, ShortPcm, NoAudio, FileMissing };

// "create", "setup", "open", "drain", "cleanup", "read_pcm"
QString stageValue(ExtractStage stage);
// "native_error", "exception", "timeout", "missing_pcm", "short_pcm", "no_audio", "file_missing"
QString reasonValue(ExtractReason reason);

struct ExtractDiagnostic {
    using Json = nlohmann::ordered_json;

    ExtractStage stage = ExtractStage::Create;
    ExtractReason reason = ExtractReason::Exception;
    std::int64_t extractMs = 0;  // 0..3600000
    QString causeCode = QStringLiteral("unknown");
    // "unlisted", "platform_missing", "unmapped" or "none"
    QString causeMissing = QStringLiteral("platform_missing");

    // {"extractStage", "extractReason", "extractMs"}
    Json props() const;
    // The three diagnostic properties of a stored map when they are valid and
    // their stage and reason go together; else the empty object.
    static Json project(const Json& map);

    friend bool operator==(const ExtractDiagnostic&, const ExtractDiagnostic&) = default;
};

// The facts that one capture attempt gathers as it runs, turned into a
// diagnostic by its first failure.
class ExtractionObservation {
public:
    explicit ExtractionObservation(std::shared_ptr<ExtractProgress> progress, Clock& clock = Clock::system());

    const std::shared_ptr<ExtractProgress>& progress() const { return _progress; }
    ExtractStage stage() const { return _stage; }
    // Also enters the step of that name in the extraction progress.
    void setStage(ExtractStage stage);
    // The first observation of a request enters "create" in the progress itself.
    void enterCreate();

    // Records (current stage, reason) for this error object and answers it.
    std::exception_ptr generated(std::exception_ptr error, ExtractReason reason);
    // Builds the diagnostic from the first failure; nothing for a cancellation
    // or when a diagnostic exists already.
    void accept(const std::exception_ptr& error);
    const std::optional<ExtractDiagnostic>& diagnostic() const { return _diagnostic; }
    void setDiagnostic(ExtractDiagnostic diagnostic) { _diagnostic = std::move(diagnostic); }
    // The PCM writer could not write its file.
    bool pcmOutputBlocked() const;

    // Refinements of the diagnostic.
    void pcmEmptyCause(bool userFile);
    void drainCause(const QString& code);

    std::int64_t elapsedMs() const;

    bool pcmOutputError = false;
    std::optional<QString> pcmOutputCauseCode;
    bool endOfFile = false;
    int decodeErrors = 0;
    std::optional<QString> pcmEmptyShapeCode;
    std::optional<QString> sequentialOutcome;
    std::optional<QString> nativeCause;
    struct LastError {
        QString prefix;
        QString text;
    };
    std::optional<LastError> lastError;

private:
    struct Generated {
        std::exception_ptr error;
        ExtractStage stage;
        ExtractReason reason;
    };

    std::shared_ptr<ExtractProgress> _progress;
    Clock* _clock;
    std::int64_t _startedMs;
    ExtractStage _stage = ExtractStage::Create;
    std::vector<Generated> _generated;
    std::optional<ExtractDiagnostic> _diagnostic;
};

// The native error category of a libmpv log line, audio-flavoured: video codec
// and decode categories read as their audio counterparts.
QString extractErrorCategory(const QString& text, const std::optional<QString>& prefix);

// Probes the scratch directory after the PCM writer failed: "gone" (it had
// vanished and was made again), "lost" (it could not be made again),
// "writable" or "denied".
QString pcmScratchForm(const QString& directory, std::int64_t attempt);
// "n" and the first of 4096, 2048, ..., 64 that n reaches, else "n0".
QString extractCountBucket(std::int64_t n);
// "pcm_output_unwritable_<form>_<bucket>"
QString pcmOutputCause(const QString& form, std::int64_t n);
// Where the player got to, its decode errors and whether it reached the end:
// "mid_d0_eof", "noload_d0_run", ...
QString pcmEmptyShape(const AudioSpan& span, int decodeErrors, bool endOfFile, bool loaded,
                      std::optional<double> lastReadPosition);
// "drain_moving_pcm", "drain_noload_pcm0", ...
QString drainShape(const AudioSpan& span, bool loaded, const QString& pcmPath, std::optional<double> lastReadPosition);
// The drain cause of a content source: the shape and "_unreadable", or, when
// the player logged an error, the shape, "_err_" and that error's category.
QString contentDrainCause(const QString& shape, const std::optional<ExtractionObservation::LastError>& lastError);
// A failure on a local file that has vanished since reads as a missing file.
ExtractDiagnostic withVanishedCopy(const ExtractDiagnostic& diagnostic, const QString& url);
// A native failure on a live HLS source is named after the source.
ExtractDiagnostic withSourceForm(const ExtractDiagnostic& diagnostic, const std::optional<QString>& form);

}  // namespace orvelle

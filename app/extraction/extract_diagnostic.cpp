/*
 * Turns a failed extraction attempt into a stage, a reason, a duration and a cause code. An
 * observation follows one attempt: setStage moves it along, generated ties an error object to the
 * stage and reason of that moment, and accept builds the diagnostic from the first failure that is
 * not a cancellation. Facts such as pcmOutputError, endOfFile and nativeCause must be set before
 * accept, which reads them once; pcmEmptyCause and drainCause then only refine a diagnostic that
 * exists. The free functions build cause codes or return an adjusted copy of a diagnostic.
 */
#include "app/extraction/extract_diagnostic.h"

#include "app/extraction/audio_extraction_errors.h"
#include "app/extraction/mpv_error_category.h"
#include "app/core/base/telemetry_codes.h"
#include "ov_protocol/window_grid.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// One hour in milliseconds. elapsedMs clamps to it and project checks against it, so a measured
// duration passes that range check.
constexpr std::int64_t kMaxExtractMs = 3'600'000;

// stageValue and reasonValue index these arrays by the enum's numeric value, so their order must
// follow the enum declarations. project also uses them as the lists of accepted words.
const std::array<const char*, 6> kStages = {"create", "setup", "open", "drain", "cleanup", "read_pcm"};
const std::array<const char*, 7> kReasons = {"native_error", "exception",   "timeout",     "missing_pcm",
                                             "short_pcm",    "no_audio",    "file_missing"};

// Here "create" goes only with "exception", which fits every stage, and "setup" only with
// "exception" or "timeout". An unknown reason fits no stage.
bool stageAllowed(const std::string& reason, const std::string& stage) {
    if (reason == "missing_pcm" || reason == "short_pcm")
        return stage == "read_pcm";
    if (reason == "timeout")
        return stage == "setup" || stage == "open" || stage == "drain" || stage == "cleanup";
    if (reason == "file_missing" || reason == "no_audio")
        return stage == "open" || stage == "drain" || stage == "read_pcm";
    if (reason == "native_error")
        return stage == "open" || stage == "drain" || stage == "cleanup";
    return reason == "exception";
}

}  // namespace

QString stageValue(ExtractStage stage) { return QString::fromLatin1(kStages[std::size_t(stage)]); }
QString reasonValue(ExtractReason reason) { return QString::fromLatin1(kReasons[std::size_t(reason)]); }

Json ExtractDiagnostic::props() const {
    Json out = Json::object();
    out["extractStage"] = stageValue(stage).toStdString();
    out["extractReason"] = reasonValue(reason).toStdString();
    out["extractMs"] = extractMs;
    return out;
}

Json ExtractDiagnostic::project(const Json& map) {
    if (!map.is_object())
        return Json::object();
    const auto stage = map.find("extractStage");
    const auto reason = map.find("extractReason");
    const auto ms = map.find("extractMs");
    if (stage == map.end() || reason == map.end() || ms == map.end())
        return Json::object();
    // Floats are refused even when whole: 12.0 is not an integer here, while signed and unsigned
    // integers both are.
    if (!stage->is_string() || !reason->is_string() || !(ms->is_number_integer()))
        return Json::object();
    const auto s = stage->get<std::string>();
    const auto r = reason->get<std::string>();
    if (std::find(kStages.begin(), kStages.end(), s) == kStages.end() ||
        std::find(kReasons.begin(), kReasons.end(), r) == kReasons.end())
        return Json::object();
    // An unsigned value is compared as unsigned, so a huge one is not first squeezed into a signed
    // type. 0 and 3600000 pass; -1 and 3600001 give the empty object.
    if (ms->is_number_unsigned() ? ms->get<std::uint64_t>() > std::uint64_t(kMaxExtractMs)
                                 : (ms->get<std::int64_t>() < 0 || ms->get<std::int64_t>() > kMaxExtractMs))
        return Json::object();
    if (!stageAllowed(r, s))
        return Json::object();
    Json out = Json::object();
    out["extractStage"] = s;
    out["extractReason"] = r;
    out["extractMs"] = *ms;
    return out;
}

// ---------------------------------------------------------------------------

ExtractionObservation::ExtractionObservation(std::shared_ptr<ExtractProgress> progress, Clock& clock)
    : _progress(std::move(progress)), _clock(&clock), _startedMs(clock.monotonicMs()) {}

void ExtractionObservation::setStage(ExtractStage stage) {
    _stage = stage;
    if (_progress)
        _progress->enter(stageValue(stage));
}

// Leaves _stage alone, since it already starts as Create; only the shared progress has to move.
void ExtractionObservation::enterCreate() {
    if (_progress)
        _progress->enter(stageValue(ExtractStage::Create));
}

std::int64_t ExtractionObservation::elapsedMs() const {
    return std::clamp<std::int64_t>(_clock->monotonicMs() - _startedMs, 0, kMaxExtractMs);
}

// Notes the stage now because it may have moved on, for instance to cleanup, by the time accept
// sees the error. The same pointer comes back, so a caller can record and throw in one expression.
std::exception_ptr ExtractionObservation::generated(std::exception_ptr error, ExtractReason reason) {
    _generated.push_back({error, _stage, reason});
    return error;
}

// The first failure wins: later errors, which may merely follow from it, leave the diagnostic as
// it is. A cancellation builds none, so a real failure after it can still do so.
void ExtractionObservation::accept(const std::exception_ptr& error) {
    if (!error || _diagnostic || isExtractionCancellation(error))
        return;
    const Generated* recorded = nullptr;
    // Pointers match by identity, not by message, so a new exception with the same text counts as
    // unrecorded. If one error was recorded twice, the later entry wins.
    for (const auto& g : _generated)
        if (g.error == error)
            recorded = &g;

    const std::optional<ExtractReason> r = recorded ? std::optional(recorded->reason) : std::nullopt;
    // A writer error explains missing PCM better than reaching the end of the file does, so it is
    // tested first and rules the other out.
    const bool unwritable = pcmOutputError && r == ExtractReason::MissingPcm;
    const bool eofNoData = !unwritable && endOfFile && r == ExtractReason::MissingPcm;
    std::optional<QString> nativeCode;
    if (r == ExtractReason::NativeError && nativeCause)
        nativeCode = QStringLiteral("native_") + *nativeCause;

    ExtractDiagnostic d;
    // An error that never went through generated falls back to the current stage and the reason
    // Exception.
    d.stage = recorded ? recorded->stage : _stage;
    d.reason = r.value_or(ExtractReason::Exception);
    d.extractMs = elapsedMs();
    if (unwritable) {
        d.causeCode = pcmOutputCauseCode.value_or(QStringLiteral("pcm_output_unwritable"));
        d.causeMissing = pcmOutputCauseCode ? QStringLiteral("unlisted") : QStringLiteral("none");
    } else if (eofNoData) {
        d.causeCode = QStringLiteral("native_eof_no_data");
        d.causeMissing = QStringLiteral("unlisted");
    } else if (nativeCode) {
        d.causeCode = *nativeCode;
        d.causeMissing = QStringLiteral("unlisted");
    } else if (const auto platform = platformErrorCode(error)) {
        d.causeCode = *platform;
        d.causeMissing = QStringLiteral("unlisted");
    } else {
        d.causeCode = QStringLiteral("unknown");
        d.causeMissing = isPlatformException(error) ? QStringLiteral("unmapped") : QStringLiteral("platform_missing");
    }
    _diagnostic = d;
}

// Matches by prefix, so it covers both the bare fallback code set in accept and the longer codes
// from pcmOutputCause.
bool ExtractionObservation::pcmOutputBlocked() const {
    return _diagnostic && _diagnostic->causeCode.startsWith(QLatin1String("pcm_output_unwritable"));
}

// Call after accept. It replaces only a cause that is still "unknown", so a more specific one
// survives. Short PCM with the shape "mid_d0_eof" becomes "pcm_short_mid_d0_eof", followed by the
// sequential outcome if there is one.
void ExtractionObservation::pcmEmptyCause(bool userFile) {
    if (!userFile || !_diagnostic || !pcmEmptyShapeCode)
        return;
    ExtractDiagnostic& d = *_diagnostic;
    if (d.stage != ExtractStage::ReadPcm || d.causeCode != QLatin1String("unknown"))
        return;
    if (d.reason != ExtractReason::ShortPcm && d.reason != ExtractReason::MissingPcm)
        return;
    QStringList parts{QStringLiteral("pcm"),
                      d.reason == ExtractReason::ShortPcm ? QStringLiteral("short") : QStringLiteral("missing"),
                      *pcmEmptyShapeCode};
    if (sequentialOutcome)
        parts << *sequentialOutcome;
    d.causeCode = parts.join(QLatin1Char('_'));
    d.causeMissing = QStringLiteral("unlisted");
}

// Overwrites whatever cause accept found, but only for a timeout while draining.
void ExtractionObservation::drainCause(const QString& code) {
    if (!_diagnostic || _diagnostic->stage != ExtractStage::Drain || _diagnostic->reason != ExtractReason::Timeout)
        return;
    _diagnostic->causeCode = code;
    _diagnostic->causeMissing = QStringLiteral("unlisted");
}

// ---------------------------------------------------------------------------

QString extractErrorCategory(const QString& text, const std::optional<QString>& prefix) {
    const QString category = mpvErrorCategory(text, prefix);
    // mid(6) cuts off "video_", so "video_decode_error" becomes "audio_decode_error".
    if (category == QLatin1String("video_codec_unsupported") || category == QLatin1String("video_decode_error"))
        return QStringLiteral("audio_") + category.mid(6);
    return category;
}

QString pcmScratchForm(const QString& directory, std::int64_t attempt) {
    QDir dir(directory);
    if (!dir.exists())
        return QDir().mkpath(directory) ? QStringLiteral("gone") : QStringLiteral("lost");
    // The process id and attempt number keep probes of different processes or attempts from
    // sharing a name.
    const QString probe = dir.filePath(
        QStringLiteral("ov-probe-%1-%2.tmp").arg(QCoreApplication::applicationPid()).arg(attempt));
    QFile file(probe);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("denied");
    // Closed before removal, because some platforms refuse to delete an open file. A probe that
    // cannot be deleted also counts as "denied".
    file.close();
    if (!file.remove())
        return QStringLiteral("denied");
    return QStringLiteral("writable");
}

// The buckets run from high to low, so the first hit is the largest one reached: 300 gives "n256",
// while 63 and negative numbers give "n0".
QString extractCountBucket(std::int64_t n) {
    for (const std::int64_t bucket : {4096, 2048, 1024, 512, 256, 128, 64})
        if (n >= bucket)
            return QStringLiteral("n%1").arg(bucket);
    return QStringLiteral("n0");
}

QString pcmOutputCause(const QString& form, std::int64_t n) {
    return QStringLiteral("pcm_output_unwritable_%1_%2").arg(form, extractCountBucket(n));
}

// For a span from 10 to 40, position 10.5 reads as "start", 20 as "mid" and 39 as "end". The start
// test comes first and so wins in very short spans; a loaded player without a position is also
// "start". Decode errors fall into 0, 1 to 7, 8 to 63, and 64 or more, named by the lower bound.
QString pcmEmptyShape(const AudioSpan& span, int decodeErrors, bool endOfFile, bool loaded,
                      std::optional<double> lastReadPosition) {
    QString where;
    if (!lastReadPosition && !loaded)
        where = QStringLiteral("noload");
    else if (!lastReadPosition || *lastReadPosition < span.start + 1)
        where = QStringLiteral("start");
    else if (*lastReadPosition >= span.end - 1)
        where = QStringLiteral("end");
    else
        where = QStringLiteral("mid");
    QString decode;
    if (decodeErrors <= 0)
        decode = QStringLiteral("d0");
    else if (decodeErrors < 8)
        decode = QStringLiteral("d1");
    else if (decodeErrors < 64)
        decode = QStringLiteral("d8");
    else
        decode = QStringLiteral("d64");
    return where + QLatin1Char('_') + decode + QLatin1Char('_') + (endOfFile ? QStringLiteral("eof") : QStringLiteral("run"));
}

// "moving" needs a position at least 1 past the span's start; a smaller one reads as "loaded",
// even if the loaded flag is false. An absent and an empty PCM file both end in "_pcm0".
QString drainShape(const AudioSpan& span, bool loaded, const QString& pcmPath, std::optional<double> lastReadPosition) {
    QString moved;
    if (lastReadPosition && *lastReadPosition >= span.start + 1)
        moved = QStringLiteral("moving");
    else if (!lastReadPosition && !loaded)
        moved = QStringLiteral("noload");
    else
        moved = QStringLiteral("loaded");
    const QFileInfo pcm(pcmPath);
    const bool written = pcm.exists() && pcm.size() >= 1;
    return QStringLiteral("drain_") + moved + (written ? QStringLiteral("_pcm") : QStringLiteral("_pcm0"));
}

QString contentDrainCause(const QString& shape, const std::optional<ExtractionObservation::LastError>& lastError) {
    if (lastError) {
        const QString withError =
            shape + QStringLiteral("_err_") + extractErrorCategory(lastError->text, lastError->prefix);
        // The category joins the code only if the whole result passes as a telemetry code;
        // otherwise the logged error is dropped in favour of "_unreadable".
        if (safeTelemetryCode(withError))
            return withError;
    }
    return shape + QStringLiteral("_unreadable");
}

// Only an absolute local path that no longer exists is renamed; relative paths and anything with
// "://" stay as they are. The old cause is reset, since it described the reason being replaced.
ExtractDiagnostic withVanishedCopy(const ExtractDiagnostic& diagnostic, const QString& url) {
    if (url.startsWith(QLatin1String("content://")))
        return diagnostic;
    if (diagnostic.reason != ExtractReason::NativeError && diagnostic.reason != ExtractReason::MissingPcm)
        return diagnostic;
    if (!QDir::isAbsolutePath(url) || url.contains(QLatin1String("://")) || QFileInfo::exists(url))
        return diagnostic;
    ExtractDiagnostic out = diagnostic;
    out.reason = ExtractReason::FileMissing;
    out.causeCode = QStringLiteral("unknown");
    out.causeMissing = QStringLiteral("platform_missing");
    return out;
}

// An absent form never equals "hls_live", so it changes nothing. Only an unknown or "native_"
// cause gives way to the source's name; a more specific one is kept.
ExtractDiagnostic withSourceForm(const ExtractDiagnostic& diagnostic, const std::optional<QString>& form) {
    if (form != QStringLiteral("hls_live") || diagnostic.reason != ExtractReason::NativeError)
        return diagnostic;
    if (diagnostic.causeCode != QLatin1String("unknown") && !diagnostic.causeCode.startsWith(QLatin1String("native_")))
        return diagnostic;
    ExtractDiagnostic out = diagnostic;
    out.causeCode = QStringLiteral("source_hls_live");
    out.causeMissing = QStringLiteral("unlisted");
    return out;
}

}  // namespace orvelle

// The attempts of one extraction request: a planned capture of only the bytes
// that cover the span of gateway-served media, the direct capture, one retry
// at the highest HLS variant or with the player's own demuxer, and decoding a
// local file from its beginning when a seek into it yields nothing. What each
// outcome teaches is kept for later requests on the same media.

#include "app/extraction/audio_extractor.h"
#include "app/extraction/hls_pieces.h"
#include "app/extraction/local_media.h"
#include "app/extraction/remote_audio_planner.h"

#include <QFile>
#include <QPointer>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>

namespace orvelle {

using Json = AudioExtractor::Json;

namespace {

// Seconds become sample counts and back at this rate, so it has to match the rate of the samples
// that capture() returns. A span starting at 2.5 s gives 40000 samples to skip.
constexpr double kSampleRate = 16000.0;

// The key for _highestVariant. Cutting at the '?' lets requests for one playlist share what was
// learned, whatever their query says.
QString urlBase(const QString& url) {
    const auto at = url.indexOf(QLatin1Char('?'));
    return at < 0 ? url : url.left(at);
}

// The span's times and, when the attempt has one, its diagnostic's properties.
Json eventProps(const AudioSpan& span, const ExtractionObservation* observation) {
    Json props = Json::object();
    props["start"] = span.start;
    props["end"] = span.end;
    if (observation && observation->diagnostic()) {
        // The local keeps the properties alive during the loop, since items() only refers to the
        // object it is called on. A diagnostic property named like one already set replaces it.
        const Json diagnostic = observation->diagnostic()->props();
        for (const auto& [key, value] : diagnostic.items())
            props[key] = value;
    }
    return props;
}

// Empty when the attempt recorded no diagnostic; comparing that with a given reason is then simply
// false.
std::optional<ExtractReason> reasonOf(const ExtractionObservation& observation) {
    if (!observation.diagnostic())
        return std::nullopt;
    return observation.diagnostic()->reason;
}

// Tests an exception's type by rethrowing it, and copies a match into `holder`, which owns what
// the returned pointer refers to. Pass an empty holder: one already filled would be returned even
// when the type does not match. A null error or another type gives null.
template <typename E>
const E* errorAs(const std::exception_ptr& error, std::shared_ptr<E>& holder) {
    if (!error)
        return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        holder = std::make_shared<E>(e);
    } catch (...) {
    }
    return holder.get();
}

// A piece of an HLS plan that decoded to nothing leaves silence, not a failure.
bool emptyPiece(const ExtractionObservation& observation) {
    // Without a diagnostic this answers false, so a piece that failed for no recorded reason still
    // fails the whole plan.
    const auto reason = reasonOf(observation);
    return reason == ExtractReason::MissingPcm || reason == ExtractReason::ShortPcm ||
           reason == ExtractReason::NoAudio;
}

}  // namespace

// What the attempts of one request share. It is held by shared_ptr, so it outlives the suspensions
// of the coroutines that pass it on.
struct AudioExtractor::Request {
    QString url;
    AudioSpan span;
    std::optional<QString> audioTrackId;
    CancelCheck isCancelled;
    FailureCallback onFailure;
    RuntimePolicy policy;
    std::shared_ptr<ExtractProgress> progress;
    // The attempt that a failure of the request belongs to.
    std::shared_ptr<ExtractionObservation> observation;
    // Set when the direct capture begins. It is still empty if the request fails earlier, while
    // planning or decoding a plan.
    std::optional<QString> key;
    // Borrowed from the extractor, not owned; fresh() dereferences it, so it must be set before
    // the first observation is made.
    Clock* clock = nullptr;

    // A request without a cancel callback never counts as cancelled.
    bool cancelled() const { return isCancelled && isCancelled(); }
    // Each new attempt gets its own observation, so that the reason of an earlier failure is not
    // read as its own. Without progress, the attempt leaves the displayed step alone.
    std::shared_ptr<ExtractionObservation> fresh(bool withProgress) const {
        return std::make_shared<ExtractionObservation>(withProgress ? progress : nullptr, *clock);
    }
};

// Tells whether a retry at the highest variant would differ from the first try. A handled
// ".../a.M3U8?variant=low" qualifies, as the path is compared in lower case; one that already says
// variant=highest does not, because the retry would repeat the same request.
bool AudioExtractor::_canFallbackHighestVariant(const QString& url) {
    if (!RemoteAudioPlanner::handles(url))
        return false;
    const QUrl parsed(url);
    if (!parsed.isValid())
        return false;
    if (QUrlQuery(parsed).queryItemValue(QStringLiteral("variant")) == QLatin1String("highest"))
        return false;
    return parsed.path().toLower().endsWith(QLatin1String(".m3u8"));
}

// Replaces whatever variant the query names and keeps its other items: "?t=1&variant=low" becomes
// "?t=1&variant=highest".
QString AudioExtractor::_withHighestVariant(const QString& url) {
    QUrl parsed(url);
    QUrlQuery query(parsed);
    query.removeAllQueryItems(QStringLiteral("variant"));
    query.addQueryItem(QStringLiteral("variant"), QStringLiteral("highest"));
    parsed.setQuery(query);
    return parsed.toString(QUrl::FullyEncoded);
}

// Wraps requestBody() with the bookkeeping around a request. The result or the exception is first
// put aside, so that the holder is cleared on either path before anything is returned, reported or
// rethrown. Parameters are taken by value because the coroutine may run on after the caller's
// arguments are gone.
QCoro::Task<AudioExtractor::Samples> AudioExtractor::runRequest(QString url, AudioSpan span,
                                                               std::optional<QString> audioTrackId,
                                                               CancelCheck isCancelled, FailureCallback onFailure,
                                                               RuntimePolicy policy,
                                                               std::shared_ptr<ExtractProgress> progress) {
    // Thrown before the holder is named, so a request cancelled in advance leaves no trace and is
    // not reported.
    if (isCancelled && isCancelled())
        throw AudioExtractionCancelled();
    _extractHolder = progress ? extractOwnerName(progress->owner()) : QStringLiteral("other");

    auto request = std::make_shared<Request>();
    request->url = std::move(url);
    request->span = span;
    request->audioTrackId = std::move(audioTrackId);
    request->isCancelled = std::move(isCancelled);
    request->onFailure = std::move(onFailure);
    request->policy = std::move(policy);
    request->progress = std::move(progress);
    request->clock = _clock;
    request->observation = request->fresh(true);
    request->observation->enterCreate();

    // Turns null if the extractor is destroyed while the coroutine is suspended. Members may be
    // touched only after testing it.
    QPointer<AudioExtractor> self(this);
    std::exception_ptr failure;
    std::optional<Samples> samples;
    try {
        auto body = requestBody(request);
        samples = co_await std::move(body);
    } catch (...) {
        failure = std::current_exception();
    }
    // The holder names a request in flight; a finished one, however it ended, holds nothing.
    if (self)
        _extractHolder.reset();
    if (samples)
        co_return std::move(*samples);
    // A cancellation is not reported as a failure, though the caller still receives it below.
    if (self && !isExtractionCancellation(failure)) {
        try {
            reportFailure(failure, *request);
        } catch (...) {
            // The report never replaces the failure it describes.
        }
    }
    // The caller gets the exception as the last attempt left it; the details added for the report
    // do not travel with it.
    std::rethrow_exception(failure);
}

// Turns the failure into a diagnostic, sends it as an event and hands the same enriched copy to
// the request's callback. When accept() leaves no diagnostic, neither happens.
void AudioExtractor::reportFailure(const std::exception_ptr& failure, Request& request) {
    ExtractionObservation& observation = *request.observation;
    observation.accept(failure);
    if (!observation.diagnostic())
        return;
    const bool planned = RemoteAudioPlanner::handles(request.url);
    // Concerns just a keyed source that is neither a scratch file nor gateway-served. The key also
    // shows that the request got as far as the direct capture.
    if (request.key && !isScratch(request.url) && !planned)
        observation.pcmEmptyCause(true);
    // The additions go into a copy; the observation keeps its own diagnostic unchanged.
    ExtractDiagnostic diagnostic = withVanishedCopy(*observation.diagnostic(), request.url);
    const std::optional<QString> form = _planner ? _planner->formOf(request.url) : std::nullopt;
    diagnostic = withSourceForm(diagnostic, form);
    send(QStringLiteral("extract_failure"), diagnostic.props());
    if (request.onFailure) {
        // An exception from the callback is swallowed, so it cannot hide the extraction's own
        // failure.
        try {
            request.onFailure(diagnostic);
        } catch (...) {
        }
    }
}

// Runs the attempts in order. One that succeeds returns at once; one that fails leaves its
// exception in `failure` and its diagnostic in request->observation, and these two decide what
// comes next. Exceptions are carried out of the handlers because co_await is not allowed inside a
// catch block.
QCoro::Task<AudioExtractor::Samples> AudioExtractor::requestBody(std::shared_ptr<Request> request) {
    QPointer<AudioExtractor> self(this);
    const QString url = request->url;
    const AudioSpan span = request->span;

    // A gateway-served media may be decoded from a local copy of just the
    // bytes that cover the span.
    if (_planner && RemoteAudioPlanner::handles(url)) {
        auto planning = _remotePlan(url, span, request->policy, request->isCancelled, request->observation);
        // An exception from planning itself is not caught here and ends the request without a
        // direct capture. A null plan, in contrast, goes on to the direct capture.
        std::shared_ptr<RemoteAudioPlan> plan = co_await std::move(planning);
        if (!self)
            throw AudioExtractionCancelled();
        if (plan) {
            std::exception_ptr failure;
            try {
                auto planned = _extractPlanned(plan, request->isCancelled, request->policy, request->observation);
                Samples samples = co_await std::move(planned);
                co_return samples;
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self)
                throw AudioExtractionCancelled();
            ExtractionObservation& observation = *request->observation;
            observation.accept(failure);
            // A plan that timed out or could not write its output would fail
            // the same way direct; anything else is the plan's own fault.
            if (isExtractionCancellation(failure) || reasonOf(observation) == ExtractReason::Timeout ||
                observation.pcmOutputBlocked() || request->cancelled())
                std::rethrow_exception(failure);
            // The demotion comes before the direct capture, which asks the same planner for its
            // opening path.
            _planner->demote(url);
            Json props = Json::object();
            props["route"] = "direct";
            props["check"] = "local_failed";
            const Json diagnostic = observation.diagnostic()->props();
            for (const auto& [key, value] : diagnostic.items())
                props[key] = value;
            send(QStringLiteral("extract_route"), props);
            // The direct capture starts with a clean observation; otherwise the plan's reason
            // could trigger one of the retries below.
            request->observation = request->fresh(true);
        }
    }

    // The direct capture.
    request->key = localKey(url);
    // The key under which _ownDemuxer, _sequentialTried and _knownAudioEnds remember this media.
    // Without one, neither the demuxer retry nor the sequential decode can happen.
    const auto& key = request->key;
    const bool canHighest = _canFallbackHighestVariant(url);
    // If an earlier request succeeded at the highest variant, this one opens it straight away, and
    // the variant retry below is ruled out as it would repeat the same capture.
    const bool highestKnown = canHighest && _highestVariant.contains(urlBase(url));
    const bool content = isContentSource(url);
    QString opening = url;
    if (highestKnown)
        opening = _withHighestVariant(url);
    else if (_planner)
        opening = _planner->openPath(url, span.start);
    ExtractCaptureOptions options;
    // Off for a source without a key, and for media that an earlier request could read only after
    // its demuxer retry.
    options.lavf = key && !_ownDemuxer.contains(*key);
    // A keyed source is marked as content or as the user's file, never both; a scratch file is not
    // the user's.
    options.userFile = key && !content && !isScratch(url);
    options.contentFile = key && content;

    std::exception_ptr failure;
    try {
        auto direct = capture(opening, span, request->audioTrackId, request->isCancelled, request->policy,
                              request->observation, options);
        Samples samples = co_await std::move(direct);
        co_return samples;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw AudioExtractionCancelled();

    // One retry when the failure is a known one.
    bool demuxerRetried = false;
    const bool cancel = isExtractionCancellation(failure);
    // Read before either branch replaces request->observation, as it belongs to the attempt that
    // has just failed.
    const auto reason = reasonOf(*request->observation);
    // This retry is for a capture that produced no samples. Blocked output is excluded because
    // another variant would meet the same obstacle.
    if (!highestKnown && canHighest && !cancel && reason == ExtractReason::MissingPcm &&
        !request->observation->pcmOutputBlocked() && !request->cancelled()) {
        // Sent before the observation is replaced, since the event carries the failed attempt's
        // diagnostic.
        send(QStringLiteral("extract_variant_fallback"), eventProps(span, request->observation.get()));
        // The progress keeps the step where the failed attempt left it.
        request->observation = request->fresh(false);
        ExtractCaptureOptions retry;
        retry.lavf = options.lavf;
        const QString highest = _withHighestVariant(url);
        try {
            auto variant = capture(highest, span, request->audioTrackId, request->isCancelled, request->policy,
                                   request->observation, retry);
            Samples samples = co_await std::move(variant);
            // Remembered only after the retry has delivered samples. If the extractor is gone by
            // now, the lesson is dropped but the samples are still returned.
            if (self)
                _highestVariant.insert(urlBase(url));
            co_return samples;
        } catch (...) {
            failure = std::current_exception();
        }
    } else if (options.lavf && !cancel &&
               (reason == ExtractReason::NativeError || reason == ExtractReason::Exception) &&
               !request->cancelled()) {
        send(QStringLiteral("extract_demuxer_fallback"), eventProps(span, request->observation.get()));
        request->observation = request->fresh(true);
        // A failed retry leaves nothing in _ownDemuxer, so this flag is what tells
        // sequentialDecode() to keep lavf off too.
        demuxerRetried = true;
        try {
            // Default options leave lavf off, which is the one point of this retry. It opens the
            // plain url, not `opening`.
            auto own = capture(url, span, request->audioTrackId, request->isCancelled, request->policy,
                               request->observation, ExtractCaptureOptions{});
            Samples samples = co_await std::move(own);
            if (self)
                _ownDemuxer.insert(*key);
            co_return samples;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self)
        throw AudioExtractionCancelled();
    // `failure` is now that of the last attempt made, matching request->observation; the
    // sequential decode rethrows it when it brings nothing better.
    auto sequential = sequentialDecode(request, failure, demuxerRetried);
    Samples samples = co_await std::move(sequential);
    co_return samples;
}

// A seek into a file that yields nothing may still decode from the file's
// beginning; or the audio may simply end before the span.
QCoro::Task<AudioExtractor::Samples> AudioExtractor::sequentialDecode(std::shared_ptr<Request> request,
                                                                     std::exception_ptr failure,
                                                                     bool demuxerRetried) {
    QPointer<AudioExtractor> self(this);
    // Stays the observation of the failed seek throughout. The decode below uses a separate one
    // and leaves request->observation in place, so a final report describes the seek, with
    // sequentialOutcome added.
    ExtractionObservation& observation = *request->observation;
    const auto& key = request->key;
    const AudioSpan span = request->span;
    const auto reason = reasonOf(observation);
    const bool shortOrMissing = reason == ExtractReason::MissingPcm || reason == ExtractReason::ShortPcm;
    // A decode from the beginning makes sense only for a keyed file, a span that starts after 0
    // and a seek that gave too few samples or none. It is also refused when an earlier one failed
    // on the same media.
    if (!key || observation.pcmOutputBlocked() || _sequentialTried.contains(*key) || !(span.start > 0) ||
        !shortOrMissing || request->cancelled()) {
        if (key && span.start > 0 && _sequentialTried.contains(*key))
            observation.sequentialOutcome = QStringLiteral("seqskip");
        std::rethrow_exception(failure);
    }
    // The end is already known, so decoding up to it again would be wasted. With an end at 95.2 s,
    // a span from 100 s fails here, while one from 90 s goes on to decode.
    if (const auto known = _knownAudioEnds.constFind(*key); known != _knownAudioEnds.constEnd() &&
                                                             span.start >= *known) {
        observation.sequentialOutcome = QStringLiteral("seqknown");
        // The seek's reason is kept for the new exception. It is certainly set, because
        // shortOrMissing held above.
        std::rethrow_exception(observation.generated(std::make_exception_ptr(AudioExtractionEnded(*known)), *reason));
    }

    // The decode runs from 0 but must return samples that begin at span.start, so what lies before
    // is dropped: 60 s means 960000 samples.
    const std::int64_t skip = std::llround(span.start * kSampleRate);
    Json started = Json::object();
    started["start"] = span.start;
    started["end"] = span.end;
    send(QStringLiteral("extract_sequential"), started);
    auto decoding = request->fresh(true);
    ExtractCaptureOptions options;
    options.lavf = !demuxerRetried && !_ownDemuxer.contains(*key);
    options.skipSamples = skip;
    std::exception_ptr decodeFailure;
    std::optional<Samples> samples;
    try {
        auto fromStart = capture(request->url, AudioSpan{0, span.end}, request->audioTrackId, request->isCancelled,
                                 request->policy, decoding, options);
        samples = co_await std::move(fromStart);
    } catch (...) {
        decodeFailure = std::current_exception();
    }
    if (!self)
        throw AudioExtractionCancelled();

    // Samples count as recovered only if the decoder reported no error on the way.
    if (samples && decoding->decodeErrors == 0) {
        // For a span of 60 to 90 s, 320000 samples are 20 s, so the audio ends at 80 s. That is
        // below 89 and is remembered. An end at 89.5 s is not: up to a second missing at the tail
        // is tolerated.
        const double audioEnd = span.start + double(samples->size()) / kSampleRate;
        if (audioEnd < span.end - 1)
            _knownAudioEnds.insert(*key, audioEnd);
        Json props = Json::object();
        props["start"] = span.start;
        props["samples"] = samples->size();
        send(QStringLiteral("extract_recovered"), props);
        co_return std::move(*samples);
    }
    std::shared_ptr<AudioExtractionEnded> ended;
    errorAs(decodeFailure, ended);
    // Any samples that reach this line came with decoder errors. They are discarded, and an end
    // met after such errors is not recorded as the audio's real end.
    if (samples || (ended && decoding->decodeErrors > 0)) {
        // Decoder errors make another decode from the start just as pointless.
        _sequentialTried.insert(*key);
        observation.sequentialOutcome = QStringLiteral("seqdec");
        std::rethrow_exception(failure);
    }
    if (ended) {
        observation.sequentialOutcome = QStringLiteral("seqend");
        // A clean decode ran out before the span, so later requests starting at or after this
        // point can fail without decoding.
        _knownAudioEnds.insert(*key, ended->end());
        Json props = Json::object();
        props["start"] = span.start;
        props["at"] = ended->end();
        send(QStringLiteral("extract_audio_end"), props);
        std::rethrow_exception(observation.generated(decodeFailure, *reason));
    }
    // Leaves _sequentialTried untouched, so that a later request may still try the decode that was
    // cut short here.
    if (isExtractionCancellation(decodeFailure))
        std::rethrow_exception(decodeFailure);
    // Any other failure bars further decodes from the beginning for this media; the caller gets
    // the seek's failure, not this one.
    _sequentialTried.insert(*key);
    observation.sequentialOutcome = QStringLiteral("seqfail");
    std::rethrow_exception(failure);
}

// Asks the planner for a plan and translates its exceptions into the extractor's own, so that
// requestBody() sees one kind of cancellation and a diagnostic for planner errors. It dereferences
// _planner unchecked; the caller tests it first.
QCoro::Task<std::shared_ptr<RemoteAudioPlan>> AudioExtractor::_remotePlan(
    QString url, AudioSpan span, RuntimePolicy policy, CancelCheck isCancelled,
    std::shared_ptr<ExtractionObservation> observation) {
    observation->setStage(ExtractStage::Setup);
    if (observation->progress())
        observation->progress()->enter(QStringLiteral("plan"));
    std::exception_ptr failure;
    try {
        auto planning = _planner->plan(url, span, policy, isCancelled);
        std::shared_ptr<RemoteAudioPlan> plan = co_await std::move(planning);
        co_return plan;
    } catch (const RemoteAudioException& e) {
        failure = observation->generated(std::make_exception_ptr(AudioExtractionException(e.message())),
                                         ExtractReason::Exception);
    } catch (const _Cancelled&) {
        failure = std::make_exception_ptr(AudioExtractionCancelled());
    } catch (...) {
        failure = std::current_exception();
    }
    std::rethrow_exception(failure);
}

// Decodes the plan's local copies, either one file of fragments or a series of HLS pieces, and
// deletes them whether that worked or not. The casts give pointers into the plan, which the
// parameter keeps alive.
QCoro::Task<AudioExtractor::Samples> AudioExtractor::_extractPlanned(std::shared_ptr<RemoteAudioPlan> plan,
                                                                   CancelCheck isCancelled, RuntimePolicy policy,
                                                                   std::shared_ptr<ExtractionObservation> observation) {
    QPointer<AudioExtractor> self(this);
    // The paths are gathered before any decoding, so the removal at the end also covers pieces
    // that a failure or cancellation kept from being reached.
    QStringList files;
    const auto* fragments = dynamic_cast<const RemoteFragmentsPlan*>(plan.get());
    const auto* pieces = dynamic_cast<const RemotePiecesPlan*>(plan.get());
    if (fragments)
        files << fragments->file.path;
    if (pieces)
        for (const auto& file : pieces->files)
            files << file.path;

    std::exception_ptr failure;
    Samples samples;
    try {
        if (fragments) {
            const std::optional<QString> noTrack;
            const ExtractCaptureOptions none;
            auto copy = capture(fragments->file.path, fragments->file.span, noTrack, isCancelled, policy,
                                observation, none);
            samples = co_await std::move(copy);
        } else if (pieces) {
            QList<std::pair<HlsPiece, Samples>> decoded;
            bool anyAudio = false;
            for (const auto& file : pieces->files) {
                if (isCancelled && isCancelled())
                    throw AudioExtractionCancelled();
                // A piece has its own observation, so the diagnostic of an empty one does not mark
                // the whole request as failed.
                auto pieceObservation = std::make_shared<ExtractionObservation>(observation->progress(), *_clock);
                Samples piece;
                std::exception_ptr pieceFailure;
                try {
                    const std::optional<QString> noTrack;
                    const ExtractCaptureOptions none;
                    auto decoding =
                        capture(file.path, file.span, noTrack, isCancelled, policy, pieceObservation, none);
                    piece = co_await std::move(decoding);
                } catch (...) {
                    pieceFailure = std::current_exception();
                }
                if (!self)
                    throw AudioExtractionCancelled();
                if (pieceFailure) {
                    if (isExtractionCancellation(pieceFailure))
                        std::rethrow_exception(pieceFailure);
                    if (!emptyPiece(*pieceObservation)) {
                        // Only the piece that fails the plan passes its diagnostic up;
                        // requestBody() needs it to tell a timeout from the rest.
                        if (pieceObservation->diagnostic())
                            observation->setDiagnostic(*pieceObservation->diagnostic());
                        std::rethrow_exception(pieceFailure);
                    }
                }
                anyAudio = anyAudio || !pieceFailure;
                // An empty piece is added as well, with no samples, so the assembly still knows
                // its place. Three pieces with a silent middle one give three entries.
                decoded.append({file.piece.value_or(HlsPiece{}), std::move(piece)});
            }
            // If every piece was empty there is nothing to assemble. Reporting missing PCM instead
            // of returning pure silence lets requestBody() go on to the direct capture.
            if (!anyAudio) {
                observation->setStage(ExtractStage::ReadPcm);
                std::rethrow_exception(observation->generated(
                    std::make_exception_ptr(AudioExtractionException(QStringLiteral("no pcm written"))),
                    ExtractReason::MissingPcm));
            }
            samples = assembleHlsPieces(decoded, pieces->origin);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The plan's copies go whatever came of them.
    for (const QString& file : files)
        QFile::remove(file);
    if (failure)
        std::rethrow_exception(failure);
    co_return samples;
}

}  // namespace orvelle

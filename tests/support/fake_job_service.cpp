/*
 * Plays a job service over HTTP: windows are looked up, submitted as audio or as caption tracks,
 * and their jobs are polled until they end. A window key leads through _windowJobs to its latest
 * job key, and that key leads to the job in _jobs; newJob fills both. Submissions reuse or create
 * jobs, while polls move them on through advance, unless a test ends them itself. Answers scripted
 * for an endpoint are used up first and bypass this state. Audio uploads can be decoded to compare
 * their length with the announced span.
 */
#include "tests/support/fake_job_service.h"

#include "ov_opus/libopus_frame_encoder.h"
#include "ov_opus/native_library.h"
#include "ov_protocol/ov_api_client.h"

#include <opusfile.h>

#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QPointer>
#include <QUrl>

#include <cmath>

namespace orvelle::test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// A decoded body may differ from the announced span by the rounding of
// both ends to 16 kHz samples and by at most one 20 ms frame.
constexpr double kSpanTolerance = 0.025;

// Decodes a query string into names and values. The first of several equal names wins, and a piece
// without "=" becomes a name with an empty value, which still counts as present in the `contains`
// checks of the routes.
QMap<QString, QString> formDecode(const QByteArray& query) {
    QMap<QString, QString> params;
    for (const QByteArray& piece : query.split('&')) {
        if (piece.isEmpty())
            continue;
        const qsizetype eq = piece.indexOf('=');
        QByteArray name = eq < 0 ? piece : piece.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : piece.mid(eq + 1);
        // Plus signs become spaces before percent decoding, so that an encoded plus survives:
        // "a%2Bb+c" gives "a+b c".
        name.replace('+', ' ');
        value.replace('+', ' ');
        const QString key = QUrl::fromPercentEncoding(name);
        if (!params.contains(key))
            params.insert(key, QUrl::fromPercentEncoding(value));
    }
    return params;
}

// Joins the fields into one text such as "audio|m1|30|zh". The start goes in as text, so two
// spellings of the same number are two windows. submitted and advance pick the fields out again by
// position, so their order is fixed and a media id must not contain "|".
QString windowKey(const QString& mediaId, const QString& rangeStart, const QString& tgtLang, bool track) {
    return (track ? QStringLiteral("track|") : QStringLiteral("audio|")) + mediaId + QLatin1Char('|') + rangeStart +
           QLatin1Char('|') + tgtLang;
}

HttpServerResponse jsonAnswer(int status, const Json& body) {
    return HttpServerResponse::json(status, QByteArray::fromStdString(body.dump()));
}

HttpServerResponse refused(int status, const char* code) {
    return jsonAnswer(status, Json{{"ok", false}, {"error", code}});
}

bool toDouble(const QString& text, double* out) {
    bool ok = false;
    *out = text.toDouble(&ok);
    // The finite check is needed because Qt also reads "inf" and "nan" as numbers.
    return ok && std::isfinite(*out);
}

// Decodes `upload` and records what came out; the error is empty when the
// body is Ogg Opus of the announced span.
void decodeUpload(FakeUpload& upload) {
    double start = 0;
    double end = 0;
    if (!toDouble(upload.params.value(QStringLiteral("audioStart")), &start) ||
        !toDouble(upload.params.value(QStringLiteral("audioEnd")), &end) || end <= start) {
        upload.error = QStringLiteral("no audio span announced");
        return;
    }
    if (!upload.contentType.startsWith("audio/ogg")) {
        upload.error = QStringLiteral("content type %1").arg(QString::fromLatin1(upload.contentType));
        return;
    }
    // Tests upload the same bodies again and again (retries): each is decoded once.
    struct Decoded {
        int channels = 0;
        qint64 samples = 0;
        QString error;
    };
    // Shared by all instances for the life of the process and keyed by the body's hash alone. Only
    // facts about the body belong here; the announced span can differ between uploads of the same
    // body and is compared after the cache.
    static QHash<QByteArray, Decoded> decoded;
    const QByteArray digest = QCryptographicHash::hash(upload.body, QCryptographicHash::Sha256);
    if (!decoded.contains(digest)) {
        Decoded d;
        int err = 0;
        OggOpusFile* file = op_open_memory(reinterpret_cast<const unsigned char*>(upload.body.constData()),
                                           size_t(upload.body.size()), &err);
        if (!file) {
            d.error = QStringLiteral("not Ogg Opus (opusfile error %1)").arg(err);
        } else {
            d.channels = op_head(file, -1)->channel_count;
            // Room for the longest Opus packet, 120 ms or 5760 samples per channel at 48 kHz, in
            // two channels.
            opus_int16 buffer[5760 * 2];
            for (;;) {
                const int n = op_read(file, buffer, int(std::size(buffer)), nullptr);
                // Any negative result ends the decoding, a gap in the stream included. The samples
                // counted up to that point are kept beside the error.
                if (n < 0) {
                    d.error = QStringLiteral("undecodable Opus data (opusfile error %1)").arg(n);
                    break;
                }
                if (n == 0)
                    break;
                // op_read returns samples per channel, so stereo does not count double.
                d.samples += n;
            }
            op_free(file);
        }
        decoded.insert(digest, d);
    }
    const Decoded& d = decoded[digest];
    // No channels together with an error means that the file never opened, so there is no length
    // to report. A body that broke off midway goes on below and reports its channels and partial
    // length with the error.
    if (d.channels == 0 && !d.error.isEmpty()) {
        upload.error = d.error;
        return;
    }
    upload.channels = d.channels;
    upload.error = d.error;
    const qint64 samples = d.samples;
    // opusfile decodes at 48 kHz whatever rate the audio was recorded at. For a span from 10 to 40
    // s, 1,439,040 samples make 29.98 s and pass, while 1,438,080 make 29.96 s and miss the
    // tolerance.
    upload.seconds = double(samples) / 48000.0;
    if (upload.error.isEmpty() && std::fabs(upload.seconds - (end - start)) > kSpanTolerance)
        upload.error = QStringLiteral("decoded %1 s, announced %2 s").arg(upload.seconds).arg(end - start);
}

}  // namespace

FakeJobService::FakeJobService(FakeService& service, QObject* parent) : QObject(parent), _service(service) {
    // The routes stay with the FakeService, which may outlive this object; the guarded pointer
    // lets a late request get a 503 instead of reaching a destroyed object.
    QPointer<FakeJobService> self(this);
    auto install = [&](const QByteArray& method, const QString& path, JobEndpoint endpoint, bool prefix) {
        FakeRoute& route = prefix ? _service.routePrefix(method, path) : _service.route(method, path);
        route.callAsync([self, endpoint](HttpServerRequest request) -> QCoro::Task<HttpServerResponse> {
            if (!self)
                co_return HttpServerResponse::empty(503);
            co_return co_await self->handle(endpoint, std::move(request));
        });
    };
    install("GET", QStringLiteral("/v1/audio-window-jobs"), JobEndpoint::lookupAudio, false);
    install("POST", QStringLiteral("/v1/audio-window-jobs"), JobEndpoint::submitAudio, false);
    install("GET", QStringLiteral("/v1/window-jobs"), JobEndpoint::lookupTrack, false);
    install("POST", QStringLiteral("/v1/window-jobs"), JobEndpoint::submitTrack, false);
    // Matched by prefix because the job key is the rest of the path.
    install("GET", QStringLiteral("/v1/jobs/"), JobEndpoint::poll, true);
    install("POST", QStringLiteral("/v1/media-sources"), JobEndpoint::mediaSources, false);
}

FakeJobService::~FakeJobService() = default;

// ---- state ----------------------------------------------------------------

QString FakeJobService::addDoneWindow(const QString& mediaId, double rangeStart, const QString& tgtLang,
                                      std::vector<Cue> cues, bool track) {
    // The job is created without cues of its own because they are written straight into its result
    // below. It is done without any poll, and no jobChanged is emitted.
    const QString key = newJob(windowKey(mediaId, formatSeconds(rangeStart), tgtLang, track), std::nullopt);
    FakeJob& job = _jobs[key];
    job.job.status = JobStatus::done;
    job.job.cues = std::move(cues);
    return key;
}

// Marks the window as if its audio had been uploaded: lookup then reports asrReady, and
// submitAudio accepts reuse=1. It matches only if the request spells the start as formatSeconds
// does.
void FakeJobService::holdAudio(const QString& mediaId, double rangeStart, const QString& tgtLang) {
    _heldAudio.insert(windowKey(mediaId, formatSeconds(rangeStart), tgtLang, false));
}

// With 3 polls, the first two leave a job running and the third finishes it; less than 1 counts as
// 1. The poll count is read at each poll and so affects jobs already open, while the cues are
// copied by newJob and reach only jobs created later.
void FakeJobService::completeAfterPolls(int polls, std::optional<std::vector<Cue>> cues) {
    _completeAfter = std::max(1, polls);
    _completeCues = std::move(cues);
}

// Ends the job whatever its state and poll count; an unknown key is ignored. A poll being held for
// this job notices the change after its current 10 ms sleep.
void FakeJobService::completeJob(const QString& jobKey, std::vector<Cue> cues) {
    auto it = _jobs.find(jobKey);
    if (it == _jobs.end())
        return;
    it->job.status = JobStatus::done;
    it->job.cues = std::move(cues);
    emit jobChanged(jobKey);
}

// Looks at audio windows only and gives the latest job, since newJob replaces the window's earlier
// entry.
std::optional<QString> FakeJobService::windowJob(const QString& mediaId, double rangeStart,
                                                 const QString& tgtLang) const {
    const auto key = _windowJobs.constFind(windowKey(mediaId, formatSeconds(rangeStart), tgtLang, false));
    return key == _windowJobs.constEnd() ? std::nullopt : std::optional<QString>(*key);
}

// A later track submission for the window starts a new job; a later audio submission does so only
// while _sameFailedJob is off.
void FakeJobService::failJob(const QString& jobKey, const QString& errorCode) {
    auto it = _jobs.find(jobKey);
    if (it == _jobs.end())
        return;
    it->job.status = JobStatus::failed;
    it->job.errorCode = errorCode;
    emit jobChanged(jobKey);
}

// Replaces what is left of an earlier script; an empty list brings back the normal behaviour.
void FakeJobService::script(JobEndpoint endpoint, QList<FakeAnswer> answers) {
    _scripts[int(endpoint)] = std::move(answers);
}

std::optional<Job> FakeJobService::job(const QString& jobKey) const {
    const auto it = _jobs.constFind(jobKey);
    if (it == _jobs.constEnd())
        return std::nullopt;
    return it->job;
}

int FakeJobService::polls(const QString& jobKey) const {
    const auto it = _jobs.constFind(jobKey);
    return it == _jobs.constEnd() ? 0 : it->polls;
}

QList<nlohmann::ordered_json> FakeJobService::trackSubmissionsOf(const QString& mediaId) const {
    QList<nlohmann::ordered_json> out;
    // The media id can be read without a test because submitTrack records a body only after
    // checking that this field is a string.
    for (const nlohmann::ordered_json& body : _trackBodies)
        if (QString::fromStdString(body["mediaId"].get<std::string>()) == mediaId)
            out << body;
    return out;
}

// Describes the first submission that matches, so later ones for the same window do not show. No
// match and a submission without cues both give an empty list.
QStringList FakeJobService::submittedTrackCues(const QString& mediaId, qint64 rangeStart) const {
    for (const nlohmann::ordered_json& body : trackSubmissionsOf(mediaId)) {
        if (body["rangeStart"].get<qint64>() != rangeStart)
            continue;
        QStringList out;
        // Ten significant digits without trailing zeros: a cue from 1.5 to 3.0 reads "1.5-3
        // Hello".
        for (const nlohmann::ordered_json& cue : body["cues"])
            out << QStringLiteral("%1-%2 %3")
                       .arg(cue["start"].get<double>(), 0, 'g', 10)
                       .arg(cue["end"].get<double>(), 0, 'g', 10)
                       .arg(QString::fromStdString(cue["text"].get<std::string>()));
        return out;
    }
    return {};
}

// For a start of 60 and "zh" the cue runs from 61 to 63 and reads "Window 60 in zh", so a test can
// tell from the text which window it came from.
Cue FakeJobService::generatedCue(double rangeStart, const QString& tgtLang) {
    return Cue{rangeStart + 1, rangeStart + 3, QStringLiteral("Window %1 in %2").arg(rangeStart).arg(tgtLang),
               QStringLiteral("Spoken at %1").arg(rangeStart)};
}

// ---- answer makers ----------------------------------------------------------

FakeAnswer FakeJobService::refusal(int status, const QString& code) {
    return FakeAnswer::json(status, Json{{"ok", false}, {"error", code.toStdString()}});
}

FakeAnswer FakeJobService::rateLimited(int retryAfterSeconds) {
    return refusal(429, QStringLiteral("rate_limited")).withHeader("Retry-After", QByteArray::number(retryAfterSeconds));
}

FakeAnswer FakeJobService::unavailable() { return refusal(503, QStringLiteral("server_busy")); }

FakeAnswer FakeJobService::maintenance(std::optional<QString> eta) {
    Json body{{"ok", false}, {"error", "maintenance"}, {"service", "orvelle-maintenance"}};
    if (eta)
        body["eta"] = eta->toStdString();
    return FakeAnswer::json(503, body);
}

FakeAnswer FakeJobService::audioRequired() { return refusal(409, QStringLiteral("audio_required")); }

// ---- routes -------------------------------------------------------------------

QCoro::Task<HttpServerResponse> FakeJobService::handle(JobEndpoint endpoint, HttpServerRequest request) {
    QList<FakeAnswer>& scripted = _scripts[int(endpoint)];
    // Comes before the token check, so a scripted answer is given whatever token the request
    // carries. Each request takes one answer off the list.
    if (!scripted.isEmpty()) {
        const FakeAnswer answer = scripted.takeFirst();
        // The answer was copied out before the wait, so nothing of this object is touched
        // afterwards, when it may already be gone.
        if (answer.delay.count() > 0)
            co_await QCoro::sleepFor(answer.delay);
        co_return answer.response;
    }
    if (_token && request.header("authorization") != "Bearer " + _token->toUtf8())
        co_return refused(401, "unauthorized");
    switch (endpoint) {
    case JobEndpoint::lookupAudio: co_return lookup(request, false);
    case JobEndpoint::lookupTrack: co_return lookup(request, true);
    case JobEndpoint::submitAudio: co_return submitAudio(request);
    case JobEndpoint::submitTrack: co_return submitTrack(request);
    case JobEndpoint::poll: co_return co_await poll(std::move(request));
    case JobEndpoint::mediaSources: co_return registerPage(request);
    }
    co_return HttpServerResponse::empty(500);
}

// Only reads: a lookup neither creates a job nor counts as a poll, so a pending job stays pending
// however often it is looked up.
HttpServerResponse FakeJobService::lookup(const HttpServerRequest& request, bool track) {
    const QMap<QString, QString> params = formDecode(request.query);
    // Only the presence of the names is checked; rangeEnd and duration are required but do not
    // affect the answer.
    for (const char* key : {"mediaId", "rangeStart", "rangeEnd", "duration", "tgtLang"}) {
        if (!params.contains(QLatin1String(key)))
            return refused(400, "bad_request");
    }
    const QString mediaId = params.value(QStringLiteral("mediaId"));
    const QString window =
        windowKey(mediaId, params.value(QStringLiteral("rangeStart")), params.value(QStringLiteral("tgtLang")), track);
    Json body{{"ok", true}, {"job", nullptr}, {"resolvedMediaId", nullptr}};
    if (const auto key = _windowJobs.constFind(window); key != _windowJobs.constEnd()) {
        body["job"] = _jobs.value(*key).job.toJson();
        body["resolvedMediaId"] = mediaId.toStdString();
    }
    if (!track)
        body["asrReady"] = _heldAudio.contains(window);
    return jsonAnswer(200, body);
}

HttpServerResponse FakeJobService::submitAudio(const HttpServerRequest& request) {
    const QMap<QString, QString> params = formDecode(request.query);
    for (const char* key : {"mediaId", "rangeStart", "rangeEnd", "duration", "tgtLang", "sourceHost"}) {
        if (!params.contains(QLatin1String(key)))
            return refused(400, "bad_request");
    }
    const QString window = windowKey(params.value(QStringLiteral("mediaId")), params.value(QStringLiteral("rangeStart")),
                                     params.value(QStringLiteral("tgtLang")), false);

    // With reuse=1 the client asks for a job from audio the service already has, so a body is
    // refused, and without held audio the answer tells the client to upload.
    if (params.value(QStringLiteral("reuse")) == QLatin1String("1")) {
        if (!request.body.isEmpty())
            return refused(400, "bad_request");
        if (!_heldAudio.contains(window))
            return refused(409, "audio_required");
    } else {
        FakeUpload upload;
        upload.params = params;
        upload.contentType = request.header("content-type");
        upload.body = request.body;
        if (_checkUploads)
            decodeUpload(upload);
        // Recorded before the verdict, so refused uploads are counted too. Only an accepted one
        // makes the window's audio held.
        _uploads << upload;
        if (!upload.error.isEmpty())
            return jsonAnswer(400, Json{{"ok", false}, {"error", "audio_invalid"}, {"detail", upload.error.toStdString()}});
        _heldAudio.insert(window);
    }

    // An open or done job is returned again with status 200, even after a fresh upload. A failed
    // one gives way to a new job unless _sameFailedJob is set.
    if (const auto key = _windowJobs.constFind(window); key != _windowJobs.constEnd()) {
        const JobStatus status = _jobs.value(*key).job.status;
        if (status == JobStatus::pending || status == JobStatus::running || status == JobStatus::done ||
            (_sameFailedJob && status == JobStatus::failed))
            return submitted(*key, false);
    }
    return submitted(newJob(window, _completeCues), true);
}

HttpServerResponse FakeJobService::submitTrack(const HttpServerRequest& request) {
    // Parses without exceptions: bad JSON gives a discarded value, which fails the is_object test
    // below.
    const Json body = Json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
    const auto is = [&](const char* key, auto test) {
        const auto it = body.find(key);
        return it != body.end() && test(*it);
    };
    const auto text = [](const Json& v) { return v.is_string(); };
    const auto number = [](const Json& v) { return v.is_number(); };
    // rangeStart has to be written as an integer, since the window key is built from a qint64: 30
    // passes and 30.0 is refused.
    if (!body.is_object() || !request.header("content-type").startsWith("application/json") ||
        !is("mediaId", text) || !is("rangeStart", [](const Json& v) { return v.is_number_integer(); }) ||
        !is("rangeEnd", number) || !is("duration", number) || !is("tgtLang", text) || !is("sourceHost", text) ||
        !is("cues", [](const Json& v) { return v.is_array(); }))
        return refused(400, "bad_request");

    // Recorded before the cues are checked, so a body refused for a malformed cue still appears in
    // trackSubmissionsOf.
    _trackBodies.append(body);
    std::vector<Cue> translated;
    const QString tgtLang = QString::fromStdString(body["tgtLang"].get<std::string>());
    for (const Json& item : body["cues"]) {
        // The size test makes the three fields exact: a cue with any additional field is refused.
        if (!item.is_object() || item.size() != 3 || !item.contains("start") || !item["start"].is_number() ||
            !item.contains("end") || !item["end"].is_number() || !item.contains("text") || !item["text"].is_string())
            return refused(400, "bad_request");
        const QString source = QString::fromStdString(item["text"].get<std::string>());
        translated.push_back(Cue{item["start"].get<double>(), item["end"].get<double>(),
                                 tgtLang + QStringLiteral(": ") + source, source});
    }
    const QString window = windowKey(QString::fromStdString(body["mediaId"].get<std::string>()),
                                     QString::number(body["rangeStart"].get<qint64>()), tgtLang, true);
    // Here a failed job leads to a new one in every case; _sameFailedJob is not consulted.
    if (const auto key = _windowJobs.constFind(window); key != _windowJobs.constEnd()) {
        const JobStatus status = _jobs.value(*key).job.status;
        if (status == JobStatus::pending || status == JobStatus::running || status == JobStatus::done)
            return submitted(*key, false);
    }
    // Cues set through completeAfterPolls win over the translations made above.
    return submitted(newJob(window, _completeCues ? _completeCues : std::optional(translated)), true);
}

QCoro::Task<HttpServerResponse> FakeJobService::poll(HttpServerRequest request) {
    const QString jobKey = request.path.mid(int(QStringLiteral("/v1/jobs/").size()));
    if (!_jobs.contains(jobKey))
        co_return refused(404, "job_not_found");
    bool waitOk = false;
    const qint64 waitMs = request.queryValue(QStringLiteral("waitMs")).toLongLong(&waitOk);
    // Checked before advance, so a refused poll does not count towards finishing the job.
    if (!waitOk || waitMs < 0)
        co_return refused(400, "bad_request");

    // Advancing comes before the hold, so the poll that finishes a job is answered at once.
    advance(_jobs[jobKey]);
    // The shorter limit wins: waitMs=25000 with a _pollHold of 50 ms holds for about 50 ms.
    const qint64 hold = std::min<qint64>(waitMs, _pollHold.count());
    QPointer<FakeJobService> self(this);
    QElapsedTimer held;
    held.start();
    // The job is looked up again in each round, because completeJob or failJob may end it and
    // newJob may change the map during the sleep.
    while (!isTerminal(_jobs.value(jobKey).job.status) && held.elapsed() < hold) {
        co_await QCoro::sleepFor(10ms);
        // This object may have been destroyed during the sleep, so its members are out of reach
        // until this test has passed.
        if (!self)
            co_return HttpServerResponse::empty(503);
    }
    co_return jsonAnswer(200, Json{{"ok", true}, {"job", _jobs.value(jobKey).job.toJson()}});
}

HttpServerResponse FakeJobService::registerPage(const HttpServerRequest& request) {
    const Json body = Json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
    if (!body.is_object() || !body.contains("mediaId") || !body.contains("pageUrl"))
        return refused(400, "bad_request");
    _pages << body;
    return jsonAnswer(200, Json{{"ok", true}, {"recorded", true}});
}

// ---- jobs -----------------------------------------------------------------------

QString FakeJobService::newJob(const QString& window, std::optional<std::vector<Cue>> cues) {
    // Numbered from job-1 by creation. Keys stay unique only as long as nothing is taken out of
    // _order.
    const QString key = QStringLiteral("job-%1").arg(_order.size() + 1);
    FakeJob job;
    job.job.jobKey = key;
    job.job.status = JobStatus::pending;
    job.window = window;
    job.cues = std::move(cues);
    _jobs.insert(key, std::move(job));
    _order << key;
    // Replaces the window's earlier job, which can still be polled by its own key.
    _windowJobs.insert(window, key);
    return key;
}

HttpServerResponse FakeJobService::submitted(const QString& jobKey, bool created) const {
    const Job& job = _jobs.value(jobKey).job;
    // Field 1 of the window key: "audio|m1|30|zh" gives "m1".
    const QString mediaId = _jobs.value(jobKey).window.section(QLatin1Char('|'), 1, 1);
    return jsonAnswer(created ? 202 : 200, Json{{"ok", true},
                                                {"jobKey", jobKey.toStdString()},
                                                {"status", jobStatusWireName(job.status).toStdString()},
                                                {"cacheHit", !created},
                                                {"resolvedMediaId", mediaId.toStdString()}});
}

// Counts one poll and moves the job on if it is due. Finished jobs are still counted but do not
// change again.
void FakeJobService::advance(FakeJob& job) {
    ++job.polls;
    if (isTerminal(job.job.status))
        return;
    if (job.polls < _completeAfter) {
        job.job.status = JobStatus::running;
        return;
    }
    if (_failWith) {
        job.job.status = JobStatus::failed;
        job.job.errorCode = *_failWith;
        // Gives each failed job its own time in order of creation: job-1 gets the base value and
        // job-3 two more.
        job.job.updatedAt = 1'700'000'000 + _order.indexOf(job.job.jobKey);
        emit jobChanged(job.job.jobKey);
        return;
    }
    job.job.status = JobStatus::done;
    // Languages are keyed by the start cut to whole seconds, so a window at 12.5 uses the entry
    // for 12.
    if (const auto language = _languages.constFind(qint64(job.window.section(QLatin1Char('|'), 2, 2).toDouble()));
        language != _languages.constEnd())
        job.job.detectedLanguage = *language;
    if (job.cues) {
        job.job.cues = *job.cues;
    } else {
        const QStringList parts = job.window.split(QLatin1Char('|'));
        job.job.cues = {generatedCue(parts.value(2).toDouble(), parts.value(3))};
    }
    // Emitted last, so that listeners see the finished job with its cues and language.
    emit jobChanged(job.job.jobKey);
}

// ---- uploads ----------------------------------------------------------------------

WindowUpload testUpload(double start, double end) {
    // Encoding is the slow part of many tests; the same span is made once.
    static QHash<QPair<double, double>, WindowUpload> made;
    if (const auto it = made.constFind({start, end}); it != made.constEnd())
        return *it;
    // At 16 kHz a span of 30 s makes 480,000 samples; rounding keeps a product just below a whole
    // number from losing one. `end` must not lie before `start`, as a negative count would turn
    // into a huge size.
    const auto count = std::size_t(std::llround((end - start) * 16000));
    std::vector<std::int16_t> pcm(count);
    for (std::size_t i = 0; i < count; ++i)
        pcm[i] = std::int16_t(std::lround(2000 * std::sin(2 * M_PI * 440.0 * double(i) / 16000.0)));
    LibopusFrameEncoder encoder(*NativeLibrary::process());
    const WindowUpload upload = WindowPcm(std::move(pcm), start, end).toOggOpus(encoder);
    made.insert({start, end}, upload);
    return upload;
}

}  // namespace orvelle::test

#pragma once
// The Orvelle service's job interface on top of a FakeService: window
// lookups, audio and track submissions (reuse included), job polls with
// optional long-poll holding, and media-source registration. Every uploaded
// body is decoded with opusfile; one that is not Ogg Opus of the span that
// "audioStart" and "audioEnd" announce is refused with 400 "audio_invalid",
// so every test that submits audio also checks the upload.
//
//   FakeService fake;
//   FakeJobService jobs(fake);
//   jobs.completeAfterPolls(2);                  // done on the second poll
//   OvApiClient client(QUrl(fake.baseUrl()), {}, std::make_shared<QtHttpClient>(), RuntimePolicy(), "token");
//   SubmitResult s = co_await client.submitAudioWindow(query, testUpload(0, 30), WindowSource::local());
//   std::optional<Job> job = co_await client.waitForJob(s.jobKey);
//   QCOMPARE(jobs.uploads().size(), 1);
//
// Without scripting, the fake behaves as a healthy service:
// - lookups find the window's latest job (null when none), "resolvedMediaId"
//   is the media id when there is a job, "asrReady" tells whether the fake
//   holds the window's audio (after an accepted upload, or `holdAudio`);
// - a submission for a window whose job is pending, running or done answers
//   200 with that job ("cacheHit" true); otherwise a new job, 202 "pending";
// - a reused-audio submission ("reuse" "1") is accepted when the fake holds
//   the window's audio, else refused with 409 "audio_required";
// - a poll counts towards `completeAfterPolls` (1 by default: the first poll
//   answers "done"); an unknown job key is 404 "job_not_found";
// - POST /v1/media-sources answers "recorded" true and keeps the body.
// Scripted answers (`script`) go first, one per request, for the endpoint
// named; the normal behaviour resumes once they are used up.

#include "ov_protocol/cue.h"
#include "ov_protocol/window_pcm.h"
#include "tests/support/fake_service.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace orvelle::test {

enum class JobEndpoint {
    lookupAudio,   // GET /v1/audio-window-jobs
    submitAudio,   // POST /v1/audio-window-jobs (with or without "reuse")
    lookupTrack,   // GET /v1/window-jobs
    submitTrack,   // POST /v1/window-jobs
    poll,          // GET /v1/jobs/<key>
    mediaSources,  // POST /v1/media-sources
};

// One audio submission with a body, accepted or refused.
struct FakeUpload {
    QMap<QString, QString> params;  // the decoded query
    QByteArray contentType;
    QByteArray body;
    // What opusfile made of the body.
    int channels = 0;
    double seconds = 0;  // decoded length after pre-skip and end trimming
    QString error;       // why the body was refused; empty when accepted
};

class FakeJobService : public QObject {
    Q_OBJECT
public:
    // Installs the job routes on `service`, which must outlive this object.
    explicit FakeJobService(FakeService& service, QObject* parent = nullptr);
    ~FakeJobService() override;

    FakeService& service() { return _service; }

    // ---- state ----
    // A window whose job is already done with `cues`: lookups find it. The
    // track flag files it under /v1/window-jobs instead. Returns the job key.
    QString addDoneWindow(const QString& mediaId, double rangeStart, const QString& tgtLang, std::vector<Cue> cues,
                          bool track = false);
    // The fake holds the window's audio: "asrReady" true, reuse accepted.
    void holdAudio(const QString& mediaId, double rangeStart, const QString& tgtLang);
    // Jobs end "done" on their `polls`-th poll, with `cues` (each window's
    // own generated cue when none; a track job's cues translated when none).
    void completeAfterPolls(int polls, std::optional<std::vector<Cue>> cues = std::nullopt);
    // A poll of an unfinished job is held (real time) up to this long, less
    // when its "waitMs" is shorter, and answered at once when the job ends.
    void setPollHold(std::chrono::milliseconds hold) { _pollHold = hold; }
    // Ends a job now; held polls answer at once.
    void completeJob(const QString& jobKey, std::vector<Cue> cues);
    void failJob(const QString& jobKey, const QString& errorCode);
    // Jobs end failed with `errorCode` where they would end done, each with
    // its own fixed update time; none: they end done again.
    void failJobsWith(std::optional<QString> errorCode) { _failWith = std::move(errorCode); }
    // A submission for a window whose latest job failed is answered 200 with
    // that same failed job instead of a new one.
    void answerFailedWithSameJob(bool same) { _sameFailedJob = same; }
    // Off: an upload is taken as it is, without decoding its audio (an
    // instant service for benchmarks, whose figures leave the check out).
    void checkUploads(bool check) { _checkUploads = check; }
    // Jobs of the window starting at `rangeStart` report this spoken language when done.
    void detectLanguage(double rangeStart, const QString& language) { _languages.insert(qint64(rangeStart), language); }
    // Only "Bearer <token>" is accepted (401 "unauthorized" otherwise); none
    // accepts any.
    void requireToken(std::optional<QString> token) { _token = std::move(token); }

    // ---- scripted answers ----
    // The next requests to `endpoint` get these answers, one each.
    void script(JobEndpoint endpoint, QList<FakeAnswer> answers);
    // {"ok": false, "error": code}
    static FakeAnswer refusal(int status, const QString& code);
    // 429 "rate_limited" with a Retry-After of `seconds`.
    static FakeAnswer rateLimited(int retryAfterSeconds);
    // 503 "server_busy".
    static FakeAnswer unavailable();
    // The service's maintenance notice (503), with an RFC 3339 eta when given.
    static FakeAnswer maintenance(std::optional<QString> eta = std::nullopt);
    // 409 "audio_required".
    static FakeAnswer audioRequired();

    // ---- inspection ----
    QList<FakeUpload> uploads() const { return _uploads; }
    // The bodies of track submissions (POST /v1/window-jobs) whose fields passed the shape check.
    QList<nlohmann::ordered_json> trackSubmissions() const { return _trackBodies; }
    // Those of `mediaId`, in order.
    QList<nlohmann::ordered_json> trackSubmissionsOf(const QString& mediaId) const;
    // "start-end text" per cue of the submission of `mediaId` for the window
    // at `rangeStart`; empty when there is none.
    QStringList submittedTrackCues(const QString& mediaId, qint64 rangeStart) const;
    QStringList jobKeys() const { return _order; }
    // The latest job of an audio window; none before its first submission.
    std::optional<QString> windowJob(const QString& mediaId, double rangeStart, const QString& tgtLang) const;
    std::optional<Job> job(const QString& jobKey) const;
    // Polls of `jobKey` so far.
    int polls(const QString& jobKey) const;
    // The bodies of POST /v1/media-sources.
    QList<nlohmann::ordered_json> registeredPages() const { return _pages; }
    // The generated cue of a window that was not given cues.
    static Cue generatedCue(double rangeStart, const QString& tgtLang);

signals:
    void jobChanged(const QString& jobKey);

private:
    struct FakeJob {
        Job job;
        QString window;
        int polls = 0;
        std::optional<std::vector<Cue>> cues;  // cues to finish with
    };

    QCoro::Task<HttpServerResponse> handle(JobEndpoint endpoint, HttpServerRequest request);
    HttpServerResponse lookup(const HttpServerRequest& request, bool track);
    HttpServerResponse submitAudio(const HttpServerRequest& request);
    HttpServerResponse submitTrack(const HttpServerRequest& request);
    QCoro::Task<HttpServerResponse> poll(HttpServerRequest request);
    HttpServerResponse registerPage(const HttpServerRequest& request);

    QString newJob(const QString& window, std::optional<std::vector<Cue>> cues);
    HttpServerResponse submitted(const QString& jobKey, bool created) const;
    void advance(FakeJob& job);

    FakeService& _service;
    QHash<int, QList<FakeAnswer>> _scripts;  // by JobEndpoint
    QHash<QString, FakeJob> _jobs;
    QStringList _order;
    QHash<QString, QString> _windowJobs;  // window key -> latest job key
    QSet<QString> _heldAudio;
    QList<FakeUpload> _uploads;
    QList<nlohmann::ordered_json> _trackBodies;
    QList<nlohmann::ordered_json> _pages;
    int _completeAfter = 1;
    std::optional<std::vector<Cue>> _completeCues;
    std::chrono::milliseconds _pollHold{0};
    std::optional<QString> _token;
    std::optional<QString> _failWith;
    bool _sameFailedJob = false;
    bool _checkUploads = true;
    QHash<qint64, QString> _languages;
};

// A valid upload of `start`..`end` seconds: a quiet tone encoded as Ogg Opus
// by the real encoder.
WindowUpload testUpload(double start, double end);

}  // namespace orvelle::test

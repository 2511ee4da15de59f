#pragma once
// The client of the Orvelle service's job interface: whether a window's cues
// already exist, submitting a window's audio or a subtitle track's cues as a
// job, reading a job, and telling the service which web page a media id came
// from. Every call goes through one request routine that applies the
// time-out, the bearer token and the client headers, decodes the JSON answer
// and turns refusals, time-outs and transport failures into OvApiException.
//
// A client is a cheap value: copies share the HTTP client. `withPolicy` gives
// a copy bound to another runtime policy that never closes the HTTP client.
// Every operation keeps what it needs alive by itself, so a task may outlive
// the client object it came from.

#include "app/core/base/http_client.h"
#include "ov_protocol/cue.h"
#include "ov_protocol/request_errors.h"
#include "ov_protocol/runtime_policy.h"
#include "ov_protocol/window_grid.h"
#include "ov_protocol/window_pcm.h"
#include "ov_protocol/window_source.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <qcorotask.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

struct JobWaitOptions;

using QueryParams = QList<std::pair<QString, QString>>;

// What names one window for the service.
struct WindowQuery {
    QString mediaId;
    WindowRange range;
    double duration = 0;  // the media's duration in seconds
    QString tgtLang;
    std::optional<QString> srcLang;  // when the user fixed the spoken language

    // "mediaId", "rangeStart", "rangeEnd", "duration", "tgtLang", then
    // "srcLang" when present. An "ov-vod-" media id is never sent: it throws
    // ArgumentError "media_identity_invalid".
    QueryParams toParams() const;
};

struct LookupResult {
    std::optional<QString> resolvedMediaId;  // the id the service filed the window under
    bool asrReady = false;                   // the service already holds the window's speech
    std::optional<Job> job;
};

struct SubmitResult {
    QString jobKey;
    bool accepted = false;  // the service answered 202: a new job was queued
};

// Whole numbers below 10^15 as integer digits ("30", "0" also for -0),
// everything else as the shortest text that reads back as the same double.
QString formatSeconds(double seconds);

// The media ids whose page was reported to the service, shared by every
// client of the process: insertion-ordered, at most 4096, never persisted.
class RegisteredPages {
public:
    static constexpr std::size_t kCapacity = 4096;

    static RegisteredPages& process();

    // Adds `mediaId`; false when it was already there. Beyond the capacity
    // the oldest id is forgotten.
    bool add(const QString& mediaId);
    bool contains(const QString& mediaId) const;
    std::size_t size() const { return _order.size(); }
    void clear();

private:
    std::deque<QString> _order;
    QSet<QString> _ids;
};

class OvApiClient {
public:
    using Timeout = std::chrono::milliseconds;

    // The most of an answer's body that is read; the rest is dropped.
    static constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;

    // `baseAddress` is the service address (origin and optional path
    // prefix); `extraHeaders` the client headers, copied. Throws
    // ArgumentError "identity_header_override" when an extra header is named
    // x-ov-media-identity in any letter case.
    OvApiClient(QUrl baseAddress, HttpHeaders extraHeaders, std::shared_ptr<HttpClient> http,
                RuntimePolicy policy, QString token, bool ownsHttpClient = true);

    // The same service, headers, HTTP client and token under `policy` (and
    // its default time-out); never closes the HTTP client.
    OvApiClient withPolicy(RuntimePolicy policy) const;
    // Closes the HTTP client when this client owns it.
    void close();

    const RuntimePolicy& policy() const { return _policy; }
    const QUrl& baseAddress() const { return _core->baseAddress; }
    const QString& token() const { return _core->token; }
    bool ownsHttpClient() const { return _ownsHttpClient; }
    // "request"/"timeoutMs" of the policy, read at construction.
    Timeout timeout() const { return _timeout; }
    HttpClient& httpClient() const { return *_core->http; }

    // GET /v1/audio-window-jobs.
    QCoro::Task<LookupResult> lookupAudioWindow(WindowQuery query,
                                                std::optional<Timeout> timeout = std::nullopt) const;
    // GET /v1/window-jobs; `asrReady` is always false.
    QCoro::Task<LookupResult> lookupTrackWindow(WindowQuery query,
                                                std::optional<Timeout> timeout = std::nullopt) const;
    // POST /v1/audio-window-jobs with the Ogg Opus bytes.
    QCoro::Task<SubmitResult> submitAudioWindow(WindowQuery query, WindowUpload upload, WindowSource source,
                                                std::optional<Timeout> timeout = std::nullopt) const;
    // POST /v1/audio-window-jobs with "reuse" "1" and no body: a job from the
    // audio the service already holds. None when the service answers 409
    // "audio_required".
    QCoro::Task<std::optional<SubmitResult>> submitReusedAudioWindow(WindowQuery query,
                                                                     WindowSource source) const;
    // POST /v1/window-jobs with the track's cues (source texts are not sent).
    QCoro::Task<SubmitResult> submitTrackWindow(WindowQuery query, std::vector<Cue> cues,
                                                std::optional<WebSourcePage> page, QString sourceHost,
                                                std::optional<QString> sourceKey,
                                                std::optional<QString> sourceSite) const;
    // GET /v1/jobs/<key>?waitMs=<n>: the service holds the answer up to
    // `waitMs` milliseconds until the job changes.
    QCoro::Task<Job> getJob(QString jobKey, Timeout timeout, qint64 waitMs) const;
    // Long-polls the job until it ends (job_waiting.h).
    QCoro::Task<std::optional<Job>> waitForJob(QString jobKey) const;
    QCoro::Task<std::optional<Job>> waitForJob(QString jobKey, JobWaitOptions options) const;
    // POST /v1/media-sources; true when the service answers "recorded" true.
    QCoro::Task<bool> registerMediaSourcePage(QString mediaId, QString pageUrl,
                                              std::optional<QString> title) const;

    // The address of `path` under the base address; `params` replace the
    // base address's query when there are any.
    QUrl addressOf(const QString& path, const QueryParams& params) const;

    // A successful answer: its status and its decoded object.
    struct Answer {
        int status = 0;
        nlohmann::ordered_json body;
    };
    // Reads what the service answered: a 2xx with an "ok" true object is an
    // Answer; anything else throws the OvApiException it stands for (with
    // its Retry-After and maintenance facts), or JsonTypeError for a body of
    // the wrong shape.
    static Answer readAnswer(const HttpResponse& response);

private:
    struct Core {
        QUrl baseAddress;
        HttpHeaders extraHeaders;
        std::shared_ptr<HttpClient> http;
        QString token;
    };

    OvApiClient(std::shared_ptr<const Core> core, RuntimePolicy policy, bool ownsHttpClient);

    HttpRequest request(QByteArray method, const QString& path, const QueryParams& params) const;

    // Sends `request`; anything but a successful answer throws.
    static QCoro::Task<Answer> _send(OvApiClient client, HttpRequest request,
                                                     std::optional<Timeout> timeout);
    static QCoro::Task<LookupResult> lookup(OvApiClient client, QString path, WindowQuery query,
                                            std::optional<Timeout> timeout, bool audio);
    static QCoro::Task<SubmitResult> submitAudio(OvApiClient client, WindowQuery query, WindowUpload upload,
                                                 WindowSource source, std::optional<Timeout> timeout);
    static QCoro::Task<std::optional<SubmitResult>> submitReused(OvApiClient client, WindowQuery query,
                                                                 WindowSource source);
    static QCoro::Task<SubmitResult> submitTrack(OvApiClient client, WindowQuery query, std::vector<Cue> cues,
                                                 std::optional<WebSourcePage> page, QString sourceHost,
                                                 std::optional<QString> sourceKey,
                                                 std::optional<QString> sourceSite);
    static QCoro::Task<Job> poll(OvApiClient client, QString jobKey, Timeout timeout, qint64 waitMs);
    static QCoro::Task<bool> registerPage(OvApiClient client, QString mediaId, QString pageUrl,
                                          std::optional<QString> title);
    // Reports the page of `mediaId` once per process, without waiting.
    void _registerPage(const QString& mediaId, const std::optional<WebSourcePage>& page) const;

    std::shared_ptr<const Core> _core;
    RuntimePolicy _policy;
    bool _ownsHttpClient = true;
    Timeout _timeout{30'000};
};

}  // namespace orvelle

/*
 * Fetches the client configuration as separate documents told apart by schema and hands each to an
 * apply function. A refresh reads the main document "16" first, and that one alone decides success
 * or back-off; the speed document "103" and the sections then follow one at a time, and their
 * failures do not change the result. A revision seen on a response can also start a delayed read
 * of the speed document alone, with its own cool-down. Coroutines that use members after a wait
 * test a QPointer first, since the object may have gone meanwhile.
 */
#include "app/shell/release_service.h"

#include "app/core/base/async.h"
#include "app/core/base/bounded_json.h"
#include "app/core/base/clock.h"
#include "ov_protocol/runtime_policy.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <algorithm>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// The section documents after the speed document, in fetch order.
const char* const kSectionSchemas[] = {"89", "25", "51", "78", "28", "52", "59", "80"};

// Only the error flag matters, not the text. Stateless makes a sequence cut off at the end an
// error too, instead of keeping it for a next chunk.
bool isUtf8(const QByteArray& body) {
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(body);
    Q_UNUSED(text);
    return !decoder.hasError();
}

}  // namespace

// `_prompts` is built from a dereferenced `preferences`, so that option must not be null.
ReleaseService::ReleaseService(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _src(_options.configUri.toString()),
      _clock(_options.clock ? _options.clock : &Clock::system()), _client(createHttpClient()),
      _prompts(*_options.preferences, *_clock, _options.platform, _options.appVersion),
      _captionPresets(builtInCaptionPresets()), _siteAdapt(SiteAdaptPolicy::defaults()) {
    if (!_options.hintDelay)
        _options.hintDelay = [] { return std::chrono::milliseconds(QRandomGenerator::global()->bounded(5000)); };
    _restore();
}

ReleaseService::~ReleaseService() {
    // Requests in flight end here, while every member they settle still
    // exists; left to the client's own end, they would resume into members
    // already gone. Nobody hears of the changes they make on the way out.
    blockSignals(true);
    _client->close();
}

QCoro::Task<bool> ReleaseService::refresh(std::optional<std::chrono::milliseconds> minInterval) {
    // Taken before the run starts: a refresh that is not due settles at once.
    std::shared_ptr<OneShot<bool>> shot = _inFlight;
    // Later callers wait on the run already going, so their own `minInterval` has no effect on it.
    if (!shot) {
        shot = std::make_shared<OneShot<bool>>();
        // Stored before the start because the run may end at once and clear it; stored afterwards,
        // a settled shot would stay here and answer every later refresh.
        _inFlight = shot;
        _tasks.start(_run(minInterval, shot), "configuration refresh");
    }
    auto waiting = OneShot<bool>::wait(shot);
    const bool fresh = co_await std::move(waiting);
    co_return fresh;
}

QCoro::Task<> ReleaseService::_run(std::optional<std::chrono::milliseconds> minInterval,
                                   std::shared_ptr<OneShot<bool>> shot) {
    QPointer<ReleaseService> self(this);
    bool fresh = false;
    try {
        auto refreshing = _refresh(minInterval);
        fresh = co_await std::move(refreshing);
    } catch (...) {
        fresh = false;
    }
    // Cleared before settling, so a waiter that resumes and refreshes again starts a new run
    // instead of joining this finished one.
    if (self && _inFlight == shot)
        _inFlight.reset();
    shot->settle(fresh);
}

// Builds the policy from `_webConfig` on each call, so a newly delivered value counts from the
// next read.
std::chrono::milliseconds ReleaseService::_policyMs(const char* key) const {
    const RuntimePolicy policy(_webConfig);
    return std::chrono::duration_cast<std::chrono::milliseconds>(policy.duration("refresh", key));
}

QCoro::Task<bool> ReleaseService::_refresh(std::optional<std::chrono::milliseconds> minInterval) {
    const std::chrono::milliseconds interval = minInterval.value_or(_policyMs("appIntervalMs"));
    const qint64 now = _clock->monotonicMs();
    // The back-off comes first: even a zero interval waits it out.
    if (_lastFailure && now - *_lastFailure < _policyMs("failureBackoffMs").count())
        co_return false;
    // With an interval of 60000 ms and a success 50000 ms ago nothing is fetched. An interval of 0
    // never matches here, so it forces a fetch.
    if (_lastSuccess && now - *_lastSuccess < interval.count())
        co_return true;

    // Read once, but applied to each request separately: with the 11 documents of a full run, a 10
    // s timeout allows about 110 s in all.
    const std::chrono::milliseconds timeout = _policyMs("appTimeoutMs");
    QPointer<ReleaseService> self(this);
    Fetched main;
    try {
        auto fetching = _fetch(QStringLiteral("16"), timeout);
        main = co_await std::move(fetching);
    } catch (...) {
        if (self)
            _failed();
        co_return false;
    }
    if (!self)
        co_return false;
    // A body that was not UTF-8 JSON arrives as a discarded value, which is no object, so it fails
    // here too.
    if (main.status != 200 || !main.document.is_object()) {
        _failed();
        co_return false;
    }
    try {
        applyMainDocument(main.document);
    } catch (...) {
        _failed();
        co_return false;
    }
    _loaded = true;
    _lastFailure.reset();
    // The clock is read again, so the interval counts from the end of the fetch, not from `now`.
    _lastSuccess = _clock->monotonicMs();
    // Listeners get the main document without waiting for the slower rest; a second signal follows
    // the sections.
    emit changed();

    auto speed = _readSpeed(timeout, std::nullopt);
    co_await std::move(speed);
    // The main document was already applied, so the answer is still true.
    if (!self)
        co_return true;
    for (const char* schema : kSectionSchemas) {
        auto reading = _readSection(QString::fromLatin1(schema), timeout);
        co_await std::move(reading);
        if (!self)
            co_return true;
    }
    emit changed();
    co_return true;
}

// Held documents stay in place; the cleared `_loaded` makes `wholeVideoConcurrency` fall back to
// 1.
void ReleaseService::_failed() {
    _loaded = false;
    _lastFailure = _clock->monotonicMs();
}

// Judges nothing itself: the status goes back as received, and whatever the request throws is
// caught by each caller.
QCoro::Task<ReleaseService::Fetched> ReleaseService::_fetch(QString schema, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = webConfigUri(_options.configUri, schema);
    request.headers = _options.headers;
    request.totalTimeout = timeout;
    request.maxBodyBytes = kMaxBodyBytes;
    request.failOverLimit = true;
    auto sending = _client->send(std::move(request));
    const HttpResponse response = co_await std::move(sending);
    Fetched fetched;
    fetched.status = response.status;
    fetched.revision = response.header("x-ov-config-rev");
    // A default Json is null, which is also a valid document; discarded keeps a failed read
    // distinct from a delivered null.
    fetched.document = Json(Json::value_t::discarded);
    if (response.status == 200 && isUtf8(response.body))
        fetched.document = parseOutsideJson(response.body);
    co_return fetched;
}

QCoro::Task<bool> ReleaseService::_readSpeed(std::chrono::milliseconds timeout, std::optional<int> noted) {
    QPointer<ReleaseService> self(this);
    try {
        auto fetching = _fetch(QStringLiteral("103"), timeout);
        const Fetched speed = co_await std::move(fetching);
        if (!self || speed.status != 200)
            co_return false;
        // Unlike `_readSection`, this passes on a discarded document when the status is 200, so
        // `applySpeedDocument` has to cope with one. `_hinted` uses the result to choose its
        // cool-down.
        co_return applySpeedDocument(speed.document, speed.revision, noted);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<> ReleaseService::_readSection(QString schema, std::chrono::milliseconds timeout) {
    QPointer<ReleaseService> self(this);
    try {
        auto fetching = _fetch(schema, timeout);
        const Fetched section = co_await std::move(fetching);
        if (!self || section.status != 200 || section.document.is_discarded())
            co_return;
        // The presets are applied together with the worker lists from a second document. If that
        // fetch fails, `workers` is none and the presets are still applied.
        if (schema == QLatin1String("25")) {
            auto listing = _mseWorkerSites(timeout);
            const std::optional<Json> workers = co_await std::move(listing);
            if (!self)
                co_return;
            applyPresetsDocument(section.document, workers);
        } else {
            applySectionDocument(schema, section.document);
        }
    } catch (...) {
        // That section and its cache stay as they were.
    }
}

QCoro::Task<std::optional<nlohmann::ordered_json>> ReleaseService::_mseWorkerSites(std::chrono::milliseconds timeout) {
    try {
        auto fetching = _fetch(QStringLiteral("83"), timeout);
        const Fetched workers = co_await std::move(fetching);
        if (workers.status != 200 || workers.document.is_discarded())
            co_return std::nullopt;
        // A document without "mseCapture" gives null here, which is not the same as none, the sign
        // of a failed fetch.
        const Json capture = workers.document.is_object() ? workers.document.value("mseCapture", Json()) : Json();
        co_return mseWorkerSitesOf(capture);
    } catch (...) {
        co_return std::nullopt;
    }
}

UpdateNeed ReleaseService::need() const {
    if (_upgradeForced)
        return UpdateNeed::required;
    return updateNeed(_options.appVersion, _appRelease.platformRelease);
}

std::optional<AdaptivePrefetch> ReleaseService::watchPrefetch() const {
    if (_speedOmitsWatchPrefetch || !_watchPrefetch)
        return std::nullopt;
    return _watchPrefetch->fresh();
}

int ReleaseService::wholeVideoConcurrency() const {
    if (!_loaded || _speedOmitsWholeVideo)
        return 1;
    return _appRelease.wholeVideoConcurrency;
}

std::optional<UpdateFix> ReleaseService::fixFor(const QString& code, const std::optional<QString>& source,
                                                const std::optional<QString>& reason) const {
    // A required update takes precedence over any fix for a single failure.
    if (need() == UpdateNeed::required)
        return std::nullopt;
    const std::optional<QString> latest =
        _appRelease.platformRelease ? std::optional<QString>(_appRelease.platformRelease->latest) : std::nullopt;
    return failureUpdateFix(_appRelease.updateFixes, code, _options.appVersion, latest, reason, source);
}

void ReleaseService::upgradeRequired(std::optional<QString> minVersion) {
    _upgradeForced = true;
    _minVersion = std::move(minVersion);
    emit changed();
}

// Six digits at most, so 999999 is the largest and fits an int. The digit check refuses "+12" and
// " 12", which `toInt` would accept; "007" gives 7.
std::optional<int> ReleaseService::_revision(const QByteArray& value) {
    if (value.isEmpty() || value.size() > 6)
        return std::nullopt;
    for (char c : value)
        if (c < '0' || c > '9')
            return std::nullopt;
    return value.toInt();
}

void ReleaseService::noteRevision(const QString& value) {
    try {
        const std::optional<int> revision = _revision(value.toUtf8());
        if (!revision)
            return;
        // A hint that arrives while another is pending is dropped, not queued.
        if (revision == _notedRevision || _hintPending)
            return;
        if (_nextHintAt && _clock->monotonicMs() < *_nextHintAt)
            return;
        // Covers both the delay and the read that follows; `_hinted` clears it at the end.
        _hintPending = true;
        // Bounds a supplied `hintDelay` as well: 7000 becomes 4999 and -5 becomes 0.
        const std::chrono::milliseconds delay = std::clamp(_options.hintDelay(), std::chrono::milliseconds(0),
                                                           std::chrono::milliseconds(4999));
        const int hinted = *revision;
        _clock->singleShot(delay, this,
                           [this, hinted] { _tasks.start(_hinted(hinted), "configuration revision hint"); });
    } catch (...) {
        // The caller's response is never affected.
    }
}

QCoro::Task<> ReleaseService::_hinted(int revision) {
    QPointer<ReleaseService> self(this);
    bool accepted = false;
    try {
        auto reading = _readSpeed(_policyMs("appTimeoutMs"), revision);
        accepted = co_await std::move(reading);
    } catch (...) {
        accepted = false;
    }
    if (!self)
        co_return;
    // After a refused read the longer wait wins: a back-off of 60000 ms gives 60000, one of 3000
    // ms gives 10000.
    const qint64 cooldown =
        accepted ? kHintCooldownMs : std::max<qint64>(_policyMs("failureBackoffMs").count(), kHintCooldownMs);
    _nextHintAt = _clock->monotonicMs() + cooldown;
    _hintPending = false;
}

}  // namespace orvelle

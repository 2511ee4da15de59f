/*
 * Builds the service's HTTP requests, sends them and turns the JSON answers into typed results.
 * Each public operation copies the client into a static coroutine, which forms a request with
 * request(), awaits _send and reads the fields it needs from the Answer. _send applies the
 * time-out and leaves the verdict to readAnswer, so an operation goes on only after a 2xx answer
 * with "ok" true. Submissions then report the media's web page in the background, and the
 * process-wide RegisteredPages set keeps repeated submissions from reporting it again. Copies of a
 * client share one immutable Core with the address, headers, HTTP client and token.
 */
#include "ov_protocol/ov_api_client.h"
#include "app/core/base/bounded_json.h"

#include "app/core/base/async.h"
#include "app/core/base/clock.h"
#include "app/core/base/with_timeout.h"
#include "ov_protocol/json_fields.h"
#include "app/core/base/number_text.h"
#include "app/core/base/value_errors.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace orvelle {

namespace jf = json_fields;
using Json = nlohmann::ordered_json;

namespace {

// Form encoding of a query component: letters, digits and * - . _ stay, a
// space becomes "+", every other UTF-8 byte "%XX".
QByteArray formEncode(const QString& text) {
    // Works on the UTF-8 bytes, so "a é" becomes "a+%C3%A9".
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size());
    for (const char c : utf8) {
        // Plain char may be signed; without the cast a byte above 0x7F could index the hex table
        // with a negative number.
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' ||
            b == '-' || b == '.' || b == '_') {
            out += char(b);
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

// Throws when the value is not a string, so callers check the type first.
QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

Json textJson(const QString& value) { return Json(value.toStdString()); }

// Rounds up and never goes below 1 ms: 1500 microseconds become 2 ms, and zero becomes 1 ms.
OvApiClient::Timeout toTimeout(std::chrono::microseconds value) {
    return std::max(OvApiClient::Timeout(1), std::chrono::ceil<OvApiClient::Timeout>(value));
}

// The body of an answer as JSON, or none when it is not UTF-8 JSON.
std::optional<Json> decodeBody(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end of the body count as an error, rather than
    // being kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() only prepares the conversion; building the QString runs it, and hasError() means
    // nothing before that.
    [[maybe_unused]] const QString decoded = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    Json body = parseOutsideJson<Json>(bytes);
    if (body.is_discarded())
        return std::nullopt;
    return body;
}

SubmitResult readSubmission(const Json& body, bool accepted) {
    SubmitResult result;
    result.jobKey = jf::requireText(body, "jobKey");
    // The parsed status is dropped; the call is here to check that the answer carries one.
    parseJobStatus(jf::requireText(body, "status"));
    jf::optionalText(body, "resolvedMediaId");  // checked, not used
    result.accepted = accepted;
    return result;
}

// Takes the task by value so that this coroutine's frame owns it until it ends, and drops both its
// result and its errors.
QCoro::Task<> quietly(QCoro::Task<bool> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        // A page that could not be reported is not worth the caller's attention.
    }
}

}  // namespace

// ---- values -----------------------------------------------------------------

QString formatSeconds(double seconds) {
    // Below 1e15 a double holds whole numbers exactly, so the cast loses nothing: 30.0 gives "30",
    // while 12.5 goes to decimalText. isfinite comes first to keep NaN and infinity away from the
    // cast.
    if (std::isfinite(seconds) && seconds == std::trunc(seconds) && std::fabs(seconds) < 1e15)
        return QString::number(static_cast<qint64>(seconds));
    return decimalText(seconds);
}

QueryParams WindowQuery::toParams() const {
    // Leading white space and letter case do not matter, so " OV-VOD-1" is refused as well.
    static const QRegularExpression vod(QStringLiteral("^\\s*ov-vod-"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (vod.match(mediaId).hasMatch())
        throw ArgumentError(QStringLiteral("mediaId"), QStringLiteral("media_identity_invalid"), mediaId);
    // mediaId must stay the first entry, because submitTrack reads it back with front().
    QueryParams params{
        {QStringLiteral("mediaId"), mediaId},
        {QStringLiteral("rangeStart"), formatSeconds(double(range.rangeStart))},
        {QStringLiteral("rangeEnd"), formatSeconds(range.rangeEnd)},
        {QStringLiteral("duration"), formatSeconds(duration)},
        {QStringLiteral("tgtLang"), tgtLang},
    };
    if (srcLang)
        params.emplace_back(QStringLiteral("srcLang"), *srcLang);
    return params;
}

// One set for the whole process, created on first use. Nothing here locks, so callers must not use
// it from several threads at once.
RegisteredPages& RegisteredPages::process() {
    static RegisteredPages pages;
    return pages;
}

// _ids answers the lookup and _order remembers the age; the two must hold the same ids. Adding a
// known id does not renew its age.
bool RegisteredPages::add(const QString& mediaId) {
    if (_ids.contains(mediaId))
        return false;
    _ids.insert(mediaId);
    _order.push_back(mediaId);
    // The 4097th id pushes out the oldest one, whose page may then be reported again.
    if (_order.size() > kCapacity) {
        _ids.remove(_order.front());
        _order.pop_front();
    }
    return true;
}

bool RegisteredPages::contains(const QString& mediaId) const { return _ids.contains(mediaId); }

void RegisteredPages::clear() {
    _order.clear();
    _ids.clear();
}

// ---- client -----------------------------------------------------------------

OvApiClient::OvApiClient(QUrl baseAddress, HttpHeaders extraHeaders, std::shared_ptr<HttpClient> http,
                         RuntimePolicy policy, QString token, bool ownsHttpClient) {
    // Checked before the headers are moved into the Core. The private constructor takes a Core
    // that has already passed this check, so it does not repeat it.
    for (const auto& [name, value] : extraHeaders) {
        if (name.toLower() == "x-ov-media-identity")
            throw ArgumentError(QStringLiteral("extraHeaders"), QStringLiteral("identity_header_override"),
                                QString::fromLatin1(name));
    }
    _core = std::make_shared<const Core>(
        Core{std::move(baseAddress), std::move(extraHeaders), std::move(http), std::move(token)});
    _policy = std::move(policy);
    _ownsHttpClient = ownsHttpClient;
    _timeout = toTimeout(_policy.duration("request", "timeoutMs"));
}

OvApiClient::OvApiClient(std::shared_ptr<const Core> core, RuntimePolicy policy, bool ownsHttpClient)
    : _core(std::move(core)), _policy(std::move(policy)), _ownsHttpClient(ownsHttpClient) {
    _timeout = toTimeout(_policy.duration("request", "timeoutMs"));
}

// Shares the Core instead of copying it, and reads the default time-out afresh from the new
// policy.
OvApiClient OvApiClient::withPolicy(RuntimePolicy policy) const {
    return OvApiClient(_core, std::move(policy), false);
}

// Plain copies of an owning client own the HTTP client too, so closing one of them closes it for
// all that share the Core.
void OvApiClient::close() {
    if (_ownsHttpClient && _core->http)
        _core->http->close();
}

QUrl OvApiClient::addressOf(const QString& path, const QueryParams& params) const {
    QUrl url = _core->baseAddress;
    // The path is taken in encoded form and set back in TolerantMode, so escapes survive: a job
    // key's "%2F" would become "%252F" in the default mode.
    QString basePath = url.path(QUrl::FullyEncoded);
    // A base path "/api/" and the path "/v1/jobs" join to "/api/v1/jobs" without a double slash.
    if (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    url.setPath(basePath + path, QUrl::TolerantMode);
    if (!params.isEmpty()) {
        QByteArray query;
        for (const auto& [name, value] : params) {
            if (!query.isEmpty())
                query += '&';
            query += formEncode(name) + '=' + formEncode(value);
        }
        // The names and values are already encoded, and the result is pure ASCII, so reading it as
        // Latin-1 changes nothing.
        url.setQuery(QString::fromLatin1(query), QUrl::TolerantMode);
    }
    return url;
}

HttpRequest OvApiClient::request(QByteArray method, const QString& path, const QueryParams& params) const {
    HttpRequest request;
    request.method = std::move(method);
    request.url = addressOf(path, params);
    // The token is sent even when empty: the service tells "signed out" from
    // "no client" by the header's presence.
    request.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + _core->token.toUtf8()));
    for (const auto& [name, value] : _core->extraHeaders)
        setHeader(request.headers, name, value);
    return request;
}

// The client comes by value, so its copy in the coroutine frame keeps the Core and the HTTP client
// alive until the answer is in.
QCoro::Task<OvApiClient::Answer> OvApiClient::_send(OvApiClient client, HttpRequest request, std::optional<Timeout> timeout) {
    // A caller's zero or negative time-out is raised to 1 ms; without one the policy's value
    // applies.
    const Timeout limit = timeout ? std::max(Timeout(1), *timeout) : client._timeout;
    request.timeout = limit;
    // Error pages and refusals are read whole; a huge one must not be.
    request.maxBodyBytes = kMaxAnswerBytes;

    HttpResponse response;
    try {
        // The limit is set both on the request and around the await. Whichever ends first, the
        // caller sees the same "request_timeout", with status 0 because there was no HTTP answer.
        response = co_await withTimeout(client._core->http->send(std::move(request)), limit, Clock::system(),
                                        QStringLiteral("service request"));
    } catch (const TimeoutError&) {
        throw OvApiException(0, QStringLiteral("request_timeout"));
    } catch (const HttpClientException& error) {
        if (error.timedOut())
            throw OvApiException(0, QStringLiteral("request_timeout"));
        throw OvApiException(0, QStringLiteral("network_error"), {.message = error.message()});
    }
    // Stays outside the try block, so what readAnswer throws reaches the caller unchanged.
    co_return readAnswer(response);
}

OvApiClient::Answer OvApiClient::readAnswer(const HttpResponse& response) {
    // A body that is not JSON is no error by itself: an HTML page with status 502 ends as code
    // "http_502". JSON of another type than object, such as a list, throws whatever the status.
    const std::optional<Json> body = decodeBody(response.body);
    if (body && !body->is_object())
        throw JsonTypeError(QStringLiteral("the service's answer is not a JSON object but %1")
                                .arg(jf::typeName(*body)));

    // A 2xx status alone is not success. A 200 with "ok" false, or without a JSON body, falls
    // through and throws with status 200.
    if (response.status >= 200 && response.status <= 299 && body) {
        const auto ok = body->find("ok");
        if (ok != body->end() && ok->is_boolean() && ok->get<bool>())
            return Answer{response.status, *body};
    }

    QString code = QStringLiteral("http_%1").arg(response.status);
    if (body) {
        // A null "error" counts as absent and keeps the "http_" code; any other type but text
        // throws.
        if (const auto error = body->find("error"); error != body->end() && !error->is_null()) {
            if (!error->is_string())
                throw JsonTypeError(QStringLiteral("\"error\" must be a text, got %1").arg(jf::typeName(*error)));
            code = text(*error);
        }
    }
    // A null value is passed on as no header at all, whereas an empty one still counts as a text.
    const QByteArray retryAfter = response.header("retry-after");
    OvApiException::Details details;
    details.maintenance = MaintenanceInfo::parse(response.status, body.value_or(Json()));
    details.retryAfter = parseRateLimitRetryAfter(
        response.status, code,
        retryAfter.isNull() ? std::nullopt : std::optional<QString>(QString::fromLatin1(retryAfter)));
    throw OvApiException(response.status, code, std::move(details));
}

// ---- operations -------------------------------------------------------------

QCoro::Task<LookupResult> OvApiClient::lookupAudioWindow(WindowQuery query, std::optional<Timeout> timeout) const {
    // Not a coroutine itself: *this is copied into lookup's frame before the call returns, so the
    // task does not depend on this object.
    return lookup(*this, QStringLiteral("/v1/audio-window-jobs"), std::move(query), timeout, true);
}

QCoro::Task<LookupResult> OvApiClient::lookupTrackWindow(WindowQuery query, std::optional<Timeout> timeout) const {
    return lookup(*this, QStringLiteral("/v1/window-jobs"), std::move(query), timeout, false);
}

QCoro::Task<LookupResult> OvApiClient::lookup(OvApiClient client, QString path, WindowQuery query,
                                              std::optional<Timeout> timeout, bool audio) {
    const Answer answer = co_await _send(client, client.request("GET", path, query.toParams()), timeout);
    const Json& body = answer.body;
    LookupResult result;
    // A missing or null "job" is a normal answer and leaves result.job empty; poll, in contrast,
    // requires the field.
    if (const auto job = body.find("job"); job != body.end() && !job->is_null()) {
        if (!job->is_object())
            throw JsonTypeError(QStringLiteral("\"job\" must be an object or null, got %1").arg(jf::typeName(*job)));
        result.job = Job::fromJson(*job);
    }
    result.resolvedMediaId = jf::optionalText(body, "resolvedMediaId");
    if (audio) {
        const auto ready = body.find("asrReady");
        // Only a JSON true counts; a missing field, a number or a text reads as false.
        result.asrReady = ready != body.end() && ready->is_boolean() && ready->get<bool>();
    }
    co_return result;
}

QCoro::Task<SubmitResult> OvApiClient::submitAudioWindow(WindowQuery query, WindowUpload upload,
                                                         WindowSource source, std::optional<Timeout> timeout) const {
    return submitAudio(*this, std::move(query), std::move(upload), std::move(source), timeout);
}

QCoro::Task<SubmitResult> OvApiClient::submitAudio(OvApiClient client, WindowQuery query, WindowUpload upload,
                                                   WindowSource source, std::optional<Timeout> timeout) {
    QueryParams params = query.toParams();
    // The uploaded audio has its own bounds, sent besides the window's rangeStart and rangeEnd.
    params.emplace_back(QStringLiteral("audioStart"), formatSeconds(upload.start));
    params.emplace_back(QStringLiteral("audioEnd"), formatSeconds(upload.end));
    params.append(source.toParams());
    HttpRequest request = client.request("POST", QStringLiteral("/v1/audio-window-jobs"), params);
    request.body = std::move(upload.bytes);
    setHeader(request.headers, "Content-Type", upload.contentType.toUtf8());

    const Answer answer = co_await _send(client, std::move(request), timeout);
    SubmitResult result = readSubmission(answer.body, answer.status == 202);
    // Reached only after the service took the submission, so a refused or failed one leaves the
    // media id unmarked and a later one can still report the page.
    client._registerPage(query.mediaId, source.page);
    co_return result;
}

QCoro::Task<std::optional<SubmitResult>> OvApiClient::submitReusedAudioWindow(WindowQuery query,
                                                                              WindowSource source) const {
    return submitReused(*this, std::move(query), std::move(source));
}

QCoro::Task<std::optional<SubmitResult>> OvApiClient::submitReused(OvApiClient client, WindowQuery query,
                                                                   WindowSource source) {
    QueryParams params = query.toParams();
    params.emplace_back(QStringLiteral("reuse"), QStringLiteral("1"));
    params.append(source.toParams());
    Answer answer;
    // Only the answer 409 with "audio_required" becomes none. That path registers no page; the
    // submission with audio that follows does so.
    try {
        answer = co_await _send(client, client.request("POST", QStringLiteral("/v1/audio-window-jobs"), params),
                                std::nullopt);
    } catch (const OvApiException& error) {
        // The service holds no audio of the window: the caller sends it.
        if (error.status() == 409 && error.code() == QLatin1String("audio_required"))
            co_return std::nullopt;
        // Rethrows the same exception, with its retry and maintenance details.
        throw;
    }
    SubmitResult result = readSubmission(answer.body, answer.status == 202);
    client._registerPage(query.mediaId, source.page);
    co_return result;
}

QCoro::Task<SubmitResult> OvApiClient::submitTrackWindow(WindowQuery query, std::vector<Cue> cues,
                                                         std::optional<WebSourcePage> page, QString sourceHost,
                                                         std::optional<QString> sourceKey,
                                                         std::optional<QString> sourceSite) const {
    return submitTrack(*this, std::move(query), std::move(cues), std::move(page), std::move(sourceHost),
                       std::move(sourceKey), std::move(sourceSite));
}

QCoro::Task<SubmitResult> OvApiClient::submitTrack(OvApiClient client, WindowQuery query, std::vector<Cue> cues,
                                                   std::optional<WebSourcePage> page, QString sourceHost,
                                                   std::optional<QString> sourceKey,
                                                   std::optional<QString> sourceSite) {
    const QueryParams params = query.toParams();  // refuses an ov-vod- id here too
    // The ordered JSON type writes the fields in the order they are set here. Numbers go as JSON
    // numbers, not as the texts that formatSeconds makes for a query.
    Json json = Json::object();
    json["mediaId"] = textJson(params.front().second);
    json["rangeStart"] = query.range.rangeStart;
    json["rangeEnd"] = query.range.rangeEnd;
    json["duration"] = query.duration;
    json["tgtLang"] = textJson(query.tgtLang);
    if (query.srcLang)
        json["srcLang"] = textJson(*query.srcLang);
    json["sourceHost"] = textJson(sourceHost);
    // The site goes along only for the host "web", and the key for every host but "lp"; values
    // given for other hosts are silently left out.
    if (sourceHost == QLatin1String("web") && sourceSite)
        json["sourceSite"] = textJson(*sourceSite);
    if (sourceHost != QLatin1String("lp") && sourceKey)
        json["sourceKey"] = textJson(*sourceKey);
    // Made an array explicitly, so an empty cue list is sent as [] and not as null.
    Json list = Json::array();
    for (const Cue& cue : cues) {
        Json item = Json::object();
        item["start"] = cue.start;
        item["end"] = cue.end;
        item["text"] = textJson(cue.text);
        list.push_back(std::move(item));
    }
    json["cues"] = std::move(list);

    HttpRequest request = client.request("POST", QStringLiteral("/v1/window-jobs"), {});
    request.body = QByteArray::fromStdString(json.dump());
    setHeader(request.headers, "Content-Type", "application/json");
    const Answer answer = co_await _send(client, std::move(request), std::nullopt);
    SubmitResult result = readSubmission(answer.body, answer.status == 202);
    client._registerPage(query.mediaId, page);
    co_return result;
}

// The time-out should be longer than waitMs, or the request ends before the service's held answer
// can arrive.
QCoro::Task<Job> OvApiClient::getJob(QString jobKey, Timeout timeout, qint64 waitMs) const {
    return poll(*this, std::move(jobKey), timeout, waitMs);
}

QCoro::Task<Job> OvApiClient::poll(OvApiClient client, QString jobKey, Timeout timeout, qint64 waitMs) {
    // Encoding the key keeps it one path segment: "a/b" becomes "a%2Fb".
    const QString path = QStringLiteral("/v1/jobs/") + QString::fromLatin1(QUrl::toPercentEncoding(jobKey));
    const QueryParams params{std::pair(QStringLiteral("waitMs"), QString::number(waitMs))};
    const Answer answer = co_await _send(client, client.request("GET", path, params), timeout);
    const Json& body = answer.body;
    const auto job = body.find("job");
    if (job == body.end())
        throw JsonTypeError(QStringLiteral("\"job\" is missing"));
    co_return Job::fromJson(*job);
}

QCoro::Task<bool> OvApiClient::registerMediaSourcePage(QString mediaId, QString pageUrl,
                                                       std::optional<QString> title) const {
    return registerPage(*this, std::move(mediaId), std::move(pageUrl), std::move(title));
}

QCoro::Task<bool> OvApiClient::registerPage(OvApiClient client, QString mediaId, QString pageUrl,
                                            std::optional<QString> title) {
    Json json = Json::object();
    json["mediaId"] = textJson(mediaId);
    json["pageUrl"] = textJson(pageUrl);
    // Without a title the field is left out rather than sent as null.
    if (title)
        json["title"] = textJson(*title);
    HttpRequest request = client.request("POST", QStringLiteral("/v1/media-sources"), {});
    request.body = QByteArray::fromStdString(json.dump());
    setHeader(request.headers, "Content-Type", "application/json");
    const Answer answer = co_await _send(client, std::move(request), std::nullopt);
    const Json& body = answer.body;
    const auto recorded = body.find("recorded");
    // An answer without a boolean "recorded" gives false, not an error.
    co_return recorded != body.end() && recorded->is_boolean() && recorded->get<bool>();
}

void OvApiClient::_registerPage(const QString& mediaId, const std::optional<WebSourcePage>& page) const {
    // The order matters: without a page the id is not added, so a later submission that has one
    // can still report it. Adding before the request starts keeps a second submission from sending
    // the same report meanwhile.
    if (!page || !RegisteredPages::process().add(mediaId))
        return;
    // A failed report is not retried: the id stays in the set. The client is
    // a value that owns no work; this is one request bounded by its
    // time-out, so it ends by itself.
    spawn(quietly(registerPage(*this, mediaId, page->pageUrl, page->title)), "media source registration");
}

}  // namespace orvelle

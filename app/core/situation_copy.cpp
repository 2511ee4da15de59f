/*
 * Fetches a locale's situation texts over HTTP, holds the last good document in memory and checks
 * a text before it is shown. read answers from the cache or joins a running fetch for the same
 * locale; otherwise it records a new one in _inFlight and starts _run, which passes the result of
 * _fetch to the waiting callers through a shared promise. Only _fetch replaces the cache, setting
 * document, locale and time together. liveStreamNoticeBody works on a document alone and puts its
 * texts through isValidSituationText.
 */
#include "app/core/situation_copy.h"
#include "app/core/base/bounded_json.h"

#include "app/core/base/async.h"
#include "app/core/base/body_text.h"
#include "app/core/base/clock.h"
#include "app/core/i18n/ui_locale.h"

#include <QPointer>
#include <QRegularExpression>
#include <QUrlQuery>
#include <qcorofuture.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

SituationCopyReader::SituationCopyReader(QString origin, HttpHeaders clientHeaders,
                                         std::unique_ptr<HttpClient> client, Clock* clock, QObject* parent)
    : QObject(parent),
      _origin(std::move(origin)),
      _headers(std::move(clientHeaders)),
      _client(client ? std::move(client) : std::unique_ptr<HttpClient>(createHttpClient())),
      _clock(clock ? clock : &Clock::system()) {
    // The request path is appended with its own leading slash, so the origin must not end in one.
    while (_origin.endsWith(QLatin1Char('/')))
        _origin.chop(1);
}

SituationCopyReader::~SituationCopyReader() {
    _client->close();
}

std::optional<SituationCopyReader::Document> SituationCopyReader::peek(const std::optional<QString>& locale) const {
    const QString wanted = locale.value_or(currentUiLocale());
    if (_document && _documentLocale == wanted)
        return _document;
    return std::nullopt;
}

QCoro::Task<std::optional<SituationCopyReader::Document>> SituationCopyReader::read() {
    // Taken once, so the cache check, the joining and the fetch agree on a locale even if the UI
    // language changes during the wait.
    const QString locale = currentUiLocale();
    // The age runs from the last good fetch: a document fetched at 0 ms is served up to 3,599,999
    // ms and fetched again from 3,600,000 ms on.
    if (auto cached = peek(locale); cached && _fetchedAtMs && _clock->nowMs() - *_fetchedAtMs < maxAge.count())
        co_return cached;
    if (_inFlight && _inFlight->locale == locale)
        co_return co_await _inFlight->result;

    auto promise = std::make_shared<QPromise<std::optional<Document>>>();
    promise->start();
    const quint64 id = _nextFetchId++;
    // Recorded before the task starts, so that _run finds the entry to clear however soon it ends.
    // A fetch for another locale loses its place here but still answers its own callers.
    _inFlight = InFlight{locale, id, promise->future()};
    const QFuture<std::optional<Document>> result = promise->future();
    _tasks.start(_run(locale, id, promise), "situation copy fetch");
    co_return co_await result;
}

QCoro::Task<> SituationCopyReader::_run(QString locale, quint64 id,
                                        std::shared_ptr<QPromise<std::optional<Document>>> promise) {
    QPointer<SituationCopyReader> self(this);
    std::optional<Document> document;
    try {
        document = co_await _fetch(locale);
    } catch (...) {
        // _fetch reports nothing; a reader gone meanwhile ends here.
    }
    // The slot may belong to a newer fetch by now: if fetch 1 ends after fetch 2 was recorded, the
    // ids differ and the entry of fetch 2 stays.
    if (self && _inFlight && _inFlight->id == id)
        _inFlight.reset();
    // Also reached after an exception, then with nothing in the result, so callers awaiting the
    // future are still answered.
    promise->addResult(document);
    promise->finish();
}

QCoro::Task<std::optional<SituationCopyReader::Document>> SituationCopyReader::_fetch(QString locale) {
    QPointer<SituationCopyReader> self(this);
    HttpRequest request;
    QUrl url(_origin + QStringLiteral("/v1/situation-copy"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("locale"), locale);
    url.setQuery(query);
    request.url = url;
    request.headers = _headers;
    request.timeout = requestTimeout;

    std::optional<HttpResponse> response;
    try {
        response = co_await _client->send(request);
    } catch (const std::exception&) {
        // Connection errors and time-outs leave the cache as it was.
    }
    // The reader may have been destroyed during the wait, and everything below uses its members.
    if (!self)
        co_return std::nullopt;
    if (response && response->status == 200) {
        try {
            const QString text = bodyTextByContentType(response->body, response->header("content-type"));
            Json json = parseOutsideJson<Json>(text);
            // The type checks come before each get, which would throw on another type. A 200
            // answer of any other shape leaves the cached document and its age unchanged.
            const bool good = json.is_object() && json.contains("ok") && json["ok"].is_boolean() &&
                              json["ok"].get<bool>() && json.contains("items") && json["items"].is_object();
            if (good) {
                _document = std::move(json);
                _documentLocale = locale;
                _fetchedAtMs = _clock->nowMs();
            }
        } catch (const std::exception&) {
            // Not JSON: the cache stays.
        }
    }
    // Going through peek lets a failed fetch still give the older document of this locale, but not
    // one fetched for another.
    co_return peek(locale);
}

bool isValidSituationText(const Json& value, int maxLength, const QStringList& allowed) {
    if (!value.is_string())
        return false;
    const QString text = QString::fromStdString(value.get<std::string>());
    if (text.trimmed().isEmpty() || text != text.trimmed())
        return false;
    // Counts code points, not UTF-16 units, so an emoji outside the basic plane counts as one and
    // not two.
    if (text.toUcs4().size() > maxLength)
        return false;
    // The domain part also catches a full stop with no space after it: "Done.Try again" is
    // rejected, while "3.5" passes because letters must follow the dot.
    static const QRegularExpression forbidden(
        QStringLiteral("[\\p{Cc}\\p{Zl}\\p{Zp}<>]|https?:|www\\.|://|[a-z0-9-]+\\.[a-z]{2,}\\b|\\d+\\.\\d+\\.\\d+\\.\\d+"),
        QRegularExpression::CaseInsensitiveOption);
    if (forbidden.match(text).hasMatch())
        return false;
    static const QRegularExpression placeholder(QStringLiteral("\\{([a-z]+)\\}"));
    QString rest;
    qsizetype from = 0;
    // Collects in rest what lies outside the placeholders. An allowed name vanishes and an unknown
    // one leaves a NUL, which the text itself cannot hold after the control character check. With
    // "name" allowed, "{name}" passes, "{other}" fails by its NUL and "{Name}" by its braces, as
    // the pattern takes lower case only.
    for (auto it = placeholder.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        rest += text.mid(from, match.capturedStart() - from);
        if (!allowed.contains(match.captured(1)))
            rest += QChar(u'\0');
        from = match.capturedEnd();
    }
    rest += text.mid(from);
    return !rest.contains(QLatin1Char('{')) && !rest.contains(QLatin1Char('}')) && !rest.contains(QChar(u'\0'));
}

std::optional<QString> liveStreamNoticeBody(const std::optional<Json>& document) {
    if (!document || !document->is_object())
        return std::nullopt;
    const auto items = document->find("items");
    if (items == document->end() || !items->is_object())
        return std::nullopt;
    const auto item = items->find("app_live_stream_unsupported");
    if (item == items->end() || !item->is_object())
        return std::nullopt;
    std::vector<std::string> keys;
    for (const auto& [key, _] : item->items())
        keys.push_back(key);
    // The JSON type keeps document order, so the keys are sorted before comparing. The exact match
    // also guarantees that the const operator[] calls below find their keys; on a missing one
    // their behaviour is undefined.
    std::sort(keys.begin(), keys.end());
    if (keys != std::vector<std::string>{"actions", "body", "title"})
        return std::nullopt;
    const Json& actions = (*item)["actions"];
    if (!actions.is_array() || !actions.empty())
        return std::nullopt;
    // The title is not returned, yet a bad one still discards the item. No names are allowed here,
    // so any placeholder fails too.
    if (!isValidSituationText((*item)["title"], 80) || !isValidSituationText((*item)["body"], 320))
        return std::nullopt;
    return QString::fromStdString((*item)["body"].get<std::string>());
}

}  // namespace orvelle

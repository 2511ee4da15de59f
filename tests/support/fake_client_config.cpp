/*
 * Serves JSON configuration documents from one GET path of a FakeService, choosing the document by
 * the schema in the query. The setters only write per-schema records, and _answer reads those
 * records afresh for each request, so a change takes effect from the next request and lasts until
 * it is replaced or restored. A drop wins over a scripted answer, and a scripted answer wins over
 * the fixture file; the revision header and the delay are then laid over whichever was chosen.
 */
#include "tests/support/fake_client_config.h"

#include "app/core/base/http_client.h"
#include "tests/support/wait_for.h"

#include <QFile>
#include <QUrlQuery>

namespace orvelle::test {

using Json = nlohmann::ordered_json;

namespace {

// The section of each document that answerOversized pads by default.
QString mainSection(const QString& schema) {
    static const QMap<QString, QString> sections = {
        {"16", "webCaptions"}, {"103", "webGeneric"},    {"89", "appSites"}, {"25", "mseCapture"},
        {"83", "mseCapture"},  {"51", "captionCapture"}, {"78", "webSites"}, {"28", "trackCoverage"},
        {"52", "sourceChain"}, {"59", "webGeneric"},     {"80", "runtime"},
    };
    return sections.value(schema);
}

// A query with no schema pair means "16", but an empty value ("schema=") stays empty and ends in
// the 404 for unknown schemas.
QString schemaOf(const QByteArray& query) {
    const QUrlQuery items(QString::fromUtf8(query));
    return items.hasQueryItem(QStringLiteral("schema"))
               ? items.queryItemValue(QStringLiteral("schema"), QUrl::FullyDecoded)
               : QStringLiteral("16");
}

}  // namespace

FakeClientConfig::FakeClientConfig(FakeService& service, QString path)
    : _service(service), _path(std::move(path)) {
    // The route keeps a plain `this`, so this object has to stay alive as long as requests can
    // reach the path.
    _service.route("GET", _path).call([this](const HttpServerRequest& request) { return _answer(request); });
}

QUrl FakeClientConfig::sourceUrl(const QString& query) const {
    QUrl url = _service.url(_path);
    if (!query.isEmpty())
        url.setQuery(query, QUrl::TolerantMode);
    return url;
}

QStringList FakeClientConfig::schemas() {
    return {"16", "103", "89", "25", "83", "51", "78", "28", "52", "59", "80"};
}

Json FakeClientConfig::fixture(const QString& schema) {
    // An unknown schema gives a JSON null, which _answer turns into a 404. A known schema whose
    // file cannot be opened aborts the test run instead, because that is a broken setup and not a
    // case to test.
    if (!schemas().contains(schema))
        return nullptr;
    QFile file(QStringLiteral(OV_CLIENT_CONFIG_FIXTURES "/%1.json").arg(schema));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("client configuration fixture %s is missing", qPrintable(file.fileName()));
    const QByteArray text = file.readAll();
    // Parsing throws on a malformed fixture, unlike fetchJson, which returns a discarded value.
    return Json::parse(text.constBegin(), text.constEnd());
}

void FakeClientConfig::answerDocument(const QString& schema, Json document) {
    _scripted[schema] = {200, QByteArray::fromStdString(document.dump())};
}

void FakeClientConfig::answerStatus(const QString& schema, int status) {
    _scripted[schema] = {status, {}};
}

void FakeClientConfig::answerNonObject(const QString& schema) {
    _scripted[schema] = {200, QByteArray::fromStdString(Json::array({fixture(schema)}).dump())};
}

void FakeClientConfig::answerOversized(const QString& schema, const QString& section, qsizetype padding) {
    Json document = fixture(schema);
    const std::string key = (section.isEmpty() ? mainSection(schema) : section).toStdString();
    // Indexing creates the section as null when the document lacks it, and the string key below
    // then turns that null into an object.
    Json& target = document[key];
    // Plain letters need no JSON escaping, so the text grows by `padding` bytes plus the quotes
    // and the separator or key around them.
    const std::string filler(std::size_t(padding), 'x');
    if (target.is_array())
        target.push_back(filler);
    else
        target["padding"] = filler;
    answerDocument(schema, std::move(document));
}

// An empty `body` is answered as a bare status 200 without the JSON content type, because _answer
// takes an empty scripted body to mean status only.
void FakeClientConfig::answerBody(const QString& schema, QByteArray body) {
    _scripted[schema] = {200, std::move(body)};
}

void FakeClientConfig::delay(const QString& schema, std::chrono::milliseconds delay) {
    _delays[schema] = delay;
}

void FakeClientConfig::drop(const QString& schema, bool dropped) {
    if (dropped)
        _dropped.insert(schema);
    else
        _dropped.remove(schema);
}

void FakeClientConfig::setRevision(const QString& schema, QByteArray revision) {
    _revisions[schema] = std::move(revision);
}

// Each setting lives in its own container, so all four have to be cleared; a leftover delay, for
// example, would still hold back the fixture.
void FakeClientConfig::restore(const QString& schema) {
    _scripted.remove(schema);
    _delays.remove(schema);
    _dropped.remove(schema);
    _revisions.remove(schema);
}

QStringList FakeClientConfig::schemasAsked() const {
    QStringList asked;
    for (const RecordedRequest& request : requests())
        asked.append(schemaOf(request.query));
    return asked;
}

FakeAnswer FakeClientConfig::_answer(const HttpServerRequest& request) const {
    const QString schema = schemaOf(request.query);
    FakeAnswer answer;
    if (_dropped.contains(schema)) {
        answer = FakeAnswer::drop();
    } else if (const auto it = _scripted.find(schema); it != _scripted.end()) {
        answer = it->body.isEmpty() ? FakeAnswer::status(it->status)
                                    : FakeAnswer::text(it->status, it->body, "application/json");
    } else if (const Json document = fixture(schema); document.is_null()) {
        answer = FakeAnswer::json(404, Json{{"error", "unknown_schema"}});
    } else {
        answer = FakeAnswer::json(200, document);
    }
    if (const QByteArray revision = _revisions.value(schema); !revision.isEmpty())
        answer = answer.withHeader("x-ov-config-rev", revision);
    // Applied last so that it holds back every kind of answer, the drop included; without an entry
    // the delay is zero.
    return answer.after(_delays.value(schema, std::chrono::milliseconds(0)));
}

FakeAnswer upgradeRequiredAnswer(const std::optional<QString>& minVersion) {
    Json body = {{"error", "app_upgrade_required"}};
    if (minVersion)
        body["minVersion"] = minVersion->toStdString();
    return FakeAnswer::json(426, body);
}

Json fetchJson(const QUrl& url, int* status) {
    auto client = createHttpClient();
    HttpRequest request;
    request.url = url;
    const HttpResponse response = waitForOrThrow(client->send(request));
    // Set before parsing, so the caller learns the status even when the body is no JSON.
    if (status)
        *status = response.status;
    return Json::parse(response.body.constBegin(), response.body.constEnd(), nullptr, false);
}

}  // namespace orvelle::test

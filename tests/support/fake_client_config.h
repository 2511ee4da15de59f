#pragma once
// The service's client configuration source on a FakeService: one address
// that answers each document by the "schema" pair of its query, with
// real-looking fixture documents (tests/support/client_config/<schema>.json)
// for all eleven schemas. It records the schemas asked for and can, per
// schema, answer a status, a body that is not a JSON object, an oversized
// document or a document of the test's own, answer late, drop the connection
// or send a configuration revision header.
//
//   FakeService fake;
//   FakeClientConfig config(fake);
//   QUrl source = config.sourceUrl("channel=beta");
//   ... fetch webConfigUri(source, "103") ...
//   config.answerStatus("59", 503);
//   QCOMPARE(config.schemasAsked(), QStringList({"16", "103"}));

#include "tests/support/fake_service.h"

#include <nlohmann/json.hpp>

#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <optional>

namespace orvelle::test {

class FakeClientConfig {
public:
    // The path of the container's configuration source.
    static QString defaultPath() { return QStringLiteral("/downloads/client-config.json"); }

    explicit FakeClientConfig(FakeService& service, QString path = defaultPath());

    // The source address; `query` (already encoded) becomes its query.
    QUrl sourceUrl(const QString& query = {}) const;

    // The eleven schemas, in the order the release service fetches them.
    static QStringList schemas();
    // The fixture document of `schema`; null for an unknown schema.
    static nlohmann::ordered_json fixture(const QString& schema);

    // Answers `document` for `schema` from now on.
    void answerDocument(const QString& schema, nlohmann::ordered_json document);
    // Answers an empty body with `status`.
    void answerStatus(const QString& schema, int status);
    // Answers 200 with a JSON list instead of an object.
    void answerNonObject(const QString& schema);
    // Answers 200 with the fixture whose `section` (an object or a list)
    // carries `padding` bytes more: by default its main section, past every
    // size cap of the configuration (the main document's envelope too).
    void answerOversized(const QString& schema, const QString& section = {}, qsizetype padding = 131073);
    // Answers 200 with exactly `body`.
    void answerBody(const QString& schema, QByteArray body);
    // Whatever `schema` answers comes only after `delay` (zero: at once).
    void delay(const QString& schema, std::chrono::milliseconds delay);
    // The connection of every request for `schema` ends without an answer.
    void drop(const QString& schema, bool dropped = true);
    // Every answer for `schema` carries "x-ov-config-rev: <revision>"; an
    // empty revision sends none.
    void setRevision(const QString& schema, QByteArray revision);
    // Back to the fixture, at once, without a header.
    void restore(const QString& schema);

    // The "schema" values of every request, in arrival order; a request
    // without one counts as "16", the default document.
    QStringList schemasAsked() const;
    QList<RecordedRequest> requests() const { return _service.requests(_path); }

private:
    struct Scripted {
        int status = 200;
        QByteArray body;
    };
    FakeAnswer _answer(const HttpServerRequest& request) const;

    FakeService& _service;
    QString _path;
    QMap<QString, Scripted> _scripted;
    QMap<QString, std::chrono::milliseconds> _delays;
    QSet<QString> _dropped;
    QMap<QString, QByteArray> _revisions;
};

// The service's demand for a newer client on any request: 426 with
// {"error": "app_upgrade_required"} and "minVersion" when given.
FakeAnswer upgradeRequiredAnswer(const std::optional<QString>& minVersion = std::nullopt);

// The JSON body that `url` answers with; discarded when it is no JSON. The
// answer's status goes to `status` when given.
nlohmann::ordered_json fetchJson(const QUrl& url, int* status = nullptr);

}  // namespace orvelle::test

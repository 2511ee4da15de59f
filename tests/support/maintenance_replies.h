#pragma once
// The service's maintenance reply and the near misses that must not count as
// one, as rows of a Qt Test table; shared by the tests of every client stack
// that watches for it. The notice is process-wide, so each row that raises
// one carries an eta of its own.

#include "app/core/base/http_client.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTest>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include <optional>

namespace orvelle::test {

inline QByteArray maintenanceBody(const std::optional<QString>& eta,
                                  const char* service = "orvelle-maintenance",
                                  const char* error = "maintenance") {
    nlohmann::ordered_json body = {{"ok", false}, {"error", error}, {"service", service}};
    if (eta)
        body["eta"] = eta->toStdString();
    return QByteArray::fromStdString(body.dump());
}

// `bytes` long: the body padded with spaces after its end.
inline QByteArray paddedTo(QByteArray body, qsizetype bytes) {
    body.append(QByteArray(bytes - body.size(), ' '));
    return body;
}

// Columns: status, contentType, body, eta (the UTC eta of the notice the
// reply raises; invalid when it raises none). Etas are `base` plus a minute
// per row.
inline void addMaintenanceReplyRows(const QDateTime& base) {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QDateTime>("eta");
    int minute = 0;
    auto next = [&] { return base.addSecs(60 * ++minute).toUTC(); };
    auto text = [](const QDateTime& t) { return t.toString(Qt::ISODate); };

    QDateTime eta = next();
    QTest::newRow("503 Application/JSON with a charset")
        << 503 << QByteArray("Application/JSON; charset=utf-8") << maintenanceBody(text(eta)) << eta;
    eta = next();
    // The eta given with an offset is the same instant in UTC.
    QTest::newRow("eta with an offset")
        << 503 << QByteArray("application/json")
        << maintenanceBody(eta.toOffsetFromUtc(8 * 3600).toString(Qt::ISODate)) << eta;
    eta = next();
    QTest::newRow("16384 bytes") << 503 << QByteArray("application/json ; charset=utf-8")
                                 << paddedTo(maintenanceBody(text(eta)), 16384) << eta;
    eta = next();
    QTest::newRow("16385 bytes") << 503 << QByteArray("application/json")
                                 << paddedTo(maintenanceBody(text(eta)), 16385) << QDateTime();
    QTest::newRow("text/html") << 503 << QByteArray("text/html; charset=utf-8")
                               << maintenanceBody(text(next())) << QDateTime();
    QTest::newRow("another JSON type")
        << 503 << QByteArray("application/problem+json") << maintenanceBody(text(next())) << QDateTime();
    QByteArray broken = maintenanceBody(text(next()));
    broken.insert(broken.size() - 1, ",\"note\":\"\xff\xfe\"");
    QTest::newRow("broken UTF-8") << 503 << QByteArray("application/json") << broken << QDateTime();
    QTest::newRow("not JSON") << 503 << QByteArray("application/json")
                              << QByteArray("<html>down for maintenance</html>") << QDateTime();
    QTest::newRow("another service") << 503 << QByteArray("application/json")
                                     << maintenanceBody(text(next()), "edge-proxy") << QDateTime();
    QTest::newRow("another error") << 503 << QByteArray("application/json")
                                   << maintenanceBody(text(next()), "orvelle-maintenance", "overloaded")
                                   << QDateTime();
    QTest::newRow("status 500") << 500 << QByteArray("application/json") << maintenanceBody(text(next()))
                                << QDateTime();
}

}  // namespace orvelle::test

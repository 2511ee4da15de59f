#pragma once
// The settings every telemetry sender is tested with: a device, the desktop
// form, the client headers, a version and a fake clock.

#include "app/core/base/http_client.h"
#include "tests/support/fake_clock.h"

#include <QString>

#include <functional>
#include <optional>

namespace orvelle::test {

// Fills the fields the analytics hub and the error reporter share.
template <typename Config>
void fillTelemetryConfig(Config& c, const QString& origin, FakeClock& clock,
                         std::function<std::optional<QString>()> token, HttpHeaders headers) {
    c.origin = origin;
    c.deviceId = QStringLiteral("dev-1");
    c.form = QStringLiteral("desktop");
    c.headers = std::move(headers);
    c.os = QStringLiteral("macos");
    c.token = std::move(token);
    c.version = QStringLiteral("1.2.3");
    c.clock = &clock;
}

}  // namespace orvelle::test

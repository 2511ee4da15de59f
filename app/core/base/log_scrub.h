#pragma once
// Error and log texts as they may enter diagnostics marks and telemetry:
// addresses, local paths and anything that looks like a secret (a signed
// query, a token, the gateway's per-run key) are taken out first.

#include <QString>

namespace orvelle {

// Replaces URLs with "<scheme>://[address]", IP addresses with "[ip]",
// absolute local paths with "[path]", "name=value" pairs whose name speaks of
// a key, token, signature or password with "name=[redacted]", bearer
// credentials and long opaque tokens with "[redacted]". Plain words stay.
QString scrubLogText(const QString& text);

}  // namespace orvelle

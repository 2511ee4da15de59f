/*
 * Sends the facts of one open through the hub: `send` latches first and notes whether the user was
 * signed out, and `beforeAttempt` reads that note to send one marked copy later.
 */
#include "app/telemetry/video_open_report.h"

#include "app/telemetry/analytics.h"

namespace orvelle {

VideoOpenReport::VideoOpenReport(Analytics& hub, Json facts)
    : _hub(&hub), _facts(facts.is_object() ? std::move(facts) : Json::object()) {}

void VideoOpenReport::send(const Json& extra) {
    if (_sent || !_hub)
        return;
    _sent = true;
    _loginPending = !_hub->_signedIn();
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it)
            _facts[it.key()] = it.value();
    }
    _hub->track(QStringLiteral("app_video_open"), _facts);
}

void VideoOpenReport::beforeAttempt() {
    if (!_sent) {
        send();
        return;
    }
    if (!_loginPending || !_hub || !_hub->_signedIn())
        return;
    _loginPending = false;
    // Marks a copy, so `facts()` stays as first sent.
    Json copy = _facts;
    copy["afterLogin"] = true;
    _hub->track(QStringLiteral("app_video_open"), copy);
}

}  // namespace orvelle

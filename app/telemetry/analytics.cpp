#include "app/telemetry/analytics.h"

namespace orvelle {

Analytics::Analytics(AnalyticsConfig config, QObject* parent) : QObject(parent), _config(std::move(config)) {}

void Analytics::track(const QString& name, const nlohmann::ordered_json& props) {
    _recorded.push_back({name, props});
    if (_config.metric)
        _config.metric(name, props);
    if (!_observer)
        return;
    try {
        _observer(name, props);
    } catch (const std::exception& e) {
        if (_errorHook)
            _errorHook(QString::fromUtf8(e.what()), {});
    }
}

void Analytics::fromMetric(const QString&, const nlohmann::ordered_json&) {}

}  // namespace orvelle

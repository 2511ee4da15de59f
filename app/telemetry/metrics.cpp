#include "app/telemetry/metrics.h"

namespace orvelle {

void Metrics::mark(const QString& name, const nlohmann::ordered_json& props) {
    if (!_forward)
        return;
    try {
        _forward(name, props);
    } catch (const std::exception& e) {
        if (_errorHook)
            _errorHook(QString::fromUtf8(e.what()), {});
    }
}

}  // namespace orvelle

#pragma once
// Telemetry events. Until delivery to the service joins, events are kept in
// memory and handed to the observer, so the rest of the app can record them.

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

namespace orvelle {

struct AnalyticsConfig {
    QString origin;
    QString deviceId;
    QString form;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::function<void(const QString&, const nlohmann::ordered_json&)> metric;
    QString os;
    std::function<std::optional<QString>()> token;
    QString version;
};

class Analytics : public QObject {
    Q_OBJECT
public:
    using Observer = std::function<void(const QString& name, const nlohmann::ordered_json& props)>;
    using ErrorHook = std::function<void(const QString& error, const QString& stack)>;

    struct Event {
        QString name;
        nlohmann::ordered_json props;
    };

    explicit Analytics(AnalyticsConfig config, QObject* parent = nullptr);

    void track(const QString& name, const nlohmann::ordered_json& props = nlohmann::ordered_json::object());
    // A diagnostics mark that may also be a telemetry event.
    void fromMetric(const QString& name, const nlohmann::ordered_json& props);

    Observer observer() const { return _observer; }
    void setObserver(Observer observer) { _observer = std::move(observer); }
    void setRevisionHook(std::function<void(const QString&)> hook) { _revisionHook = std::move(hook); }
    void setErrorHook(ErrorHook hook) { _errorHook = std::move(hook); }

    const std::vector<Event>& recorded() const { return _recorded; }
    const AnalyticsConfig& config() const { return _config; }

private:
    AnalyticsConfig _config;
    Observer _observer;
    std::function<void(const QString&)> _revisionHook;
    ErrorHook _errorHook;
    std::vector<Event> _recorded;
};

}  // namespace orvelle

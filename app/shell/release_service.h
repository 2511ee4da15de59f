#pragma once
// The client configuration the service publishes. Until fetching joins this
// class, it holds the empty configuration (pure defaults) and records the
// service's update and revision signals.

#include "app/web/speed_policy.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include <optional>

namespace orvelle {

class ReleaseService : public QObject {
    Q_OBJECT
public:
    explicit ReleaseService(QString configUrl, QObject* parent = nullptr)
        : QObject(parent), _configUrl(std::move(configUrl)) {}

    // The map every runtime policy is built from; empty before the first fetch.
    nlohmann::ordered_json webConfig() const { return _webConfig; }
    // The speed policy held: the built-in one until the speed document is read.
    const WebSpeedPolicy& speed() const { return _speed; }
    void setSpeed(WebSpeedPolicy speed) { _speed = std::move(speed); }
    QString configUrl() const { return _configUrl; }

    void refresh() {}
    void noteRevision(const QString& revision) { _lastRevision = revision; }
    void upgradeRequired(std::optional<QString> minVersion) {
        _updateRequired = true;
        _minVersion = std::move(minVersion);
        emit changed();
    }

    bool updateRequired() const { return _updateRequired; }
    std::optional<QString> minVersion() const { return _minVersion; }
    QString lastRevision() const { return _lastRevision; }

signals:
    void changed();

private:
    QString _configUrl;
    nlohmann::ordered_json _webConfig = nlohmann::ordered_json::object();
    WebSpeedPolicy _speed;
    bool _updateRequired = false;
    std::optional<QString> _minVersion;
    QString _lastRevision;
};

}  // namespace orvelle

#pragma once
// Named diagnostics marks. For now a mark is only forwarded; the diagnostics
// log joins this class later.

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include <functional>

namespace orvelle {

class Metrics : public QObject {
    Q_OBJECT
public:
    using Forward = std::function<void(const QString& name, const nlohmann::ordered_json& props)>;
    using ErrorHook = std::function<void(const QString& error, const QString& stack)>;

    explicit Metrics(QObject* parent = nullptr) : QObject(parent) {}

    void mark(const QString& name, const nlohmann::ordered_json& props = nlohmann::ordered_json::object());

    void setLogFile(const QString& path) { _logFile = path; }
    QString logFile() const { return _logFile; }
    void setForward(Forward forward) { _forward = std::move(forward); }
    void setErrorHook(ErrorHook hook) { _errorHook = std::move(hook); }

private:
    QString _logFile;
    Forward _forward;
    ErrorHook _errorHook;
};

}  // namespace orvelle

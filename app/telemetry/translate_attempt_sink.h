#pragma once
// What a translation reports about its attempt. The attempt report of the
// telemetry implements it; every operation does nothing by default, so a
// translation without a report passes none.

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

struct ExtractDiagnostic;

class TranslateAttemptSink {
public:
    using Json = nlohmann::ordered_json;
    using AbandonFacts = std::function<std::optional<Json>()>;
    using StageTimings = std::vector<std::pair<QString, std::int64_t>>;
    virtual ~TranslateAttemptSink() = default;

    virtual QString id() const { return {}; }
    virtual void lookupTiming(std::int64_t ms) { (void)ms; }
    // A lookup that will be retried, with its telemetry code.
    virtual void lookupRetried(const QString& code) { (void)code; }
    virtual void submitted() {}
    virtual void windowCreated(std::int64_t window) { (void)window; }
    // A window that failed for good, with the capture's diagnostic and the
    // error's facts ("errorName", "errorFp") when there are any.
    virtual void windowFailed(std::int64_t window, const QString& code, const ExtractDiagnostic* diagnostic = nullptr,
                              const Json& errorFacts = Json()) {
        (void)window, (void)code, (void)diagnostic, (void)errorFacts;
    }
    // A window ended by an error of the client's own: its code when one is
    // known ("route_drain_blocked", a capture's failure code), the capture's
    // diagnostic when there is one (null otherwise), and the error itself.
    virtual void clientFailed(std::int64_t window, const std::optional<QString>& code,
                              const ExtractDiagnostic* diagnostic, std::exception_ptr error) {
        (void)window, (void)code, (void)diagnostic, (void)error;
    }
    virtual void playheadJumped(std::int64_t window) { (void)window; }
    virtual void firstWindowTiming(const StageTimings& stages, std::int64_t totalMs) { (void)stages, (void)totalMs; }
    virtual void firstResult(std::int64_t ms) { (void)ms; }
    virtual void audioWindowTiming(const StageTimings& stages, std::int64_t bytes, double prefetchLeadSeconds) {
        (void)stages, (void)bytes, (void)prefetchLeadSeconds;
    }
    // The provider of the abandon report's window facts and who installed it.
    virtual void setAbandonFacts(const void* owner, AbandonFacts provider) {
        _abandonOwner = owner;
        _abandonFacts = std::move(provider);
    }
    const void* abandonOwner() const { return _abandonOwner; }
    const AbandonFacts& abandonFacts() const { return _abandonFacts; }

private:
    const void* _abandonOwner = nullptr;
    AbandonFacts _abandonFacts;
};

}  // namespace orvelle

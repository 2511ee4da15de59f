#pragma once
// The tunable constants of every subsystem: time-outs, retry counts, poll
// intervals, size limits and switches, with built-in defaults that the
// service may replace through the client configuration.
//
// Values from the service are never trusted. Its "runtime" value (all five
// sections together) and its "mediaTiming" value are each accepted only as a
// whole: one invalid entry, or one failed cross-section check, leaves that
// whole part at the defaults, so a client always runs with a complete and
// self-consistent set. A policy is immutable and cheap to copy.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace orvelle {

class RuntimePolicy {
public:
    using Json = nlohmann::ordered_json;

    // The built-in defaults.
    RuntimePolicy();
    // `config` is the client configuration's policy object; its "runtime" and
    // "mediaTiming" entries are validated independently. Never throws.
    explicit RuntimePolicy(const Json& config);

    // Section name -> (key -> number), the sections "session", "request",
    // "source", "app" and "refresh", each with every key of its defaults.
    const Json& runtime() const { return *_runtime; }
    // Media-timing key -> milliseconds (two keys are factors).
    const Json& mediaTiming() const { return *_mediaTiming; }

    // The number as stored (integers widen). An unknown section or key is a
    // fault in the caller: std::out_of_range.
    double number(std::string_view section, std::string_view key) const;
    // ceil(number * 1000) microseconds: whole milliseconds stay exact.
    std::chrono::microseconds duration(std::string_view section, std::string_view key) const;
    // The number cut toward zero.
    std::int64_t count(std::string_view section, std::string_view key) const;
    // A media-timing value in seconds; an unknown key throws std::out_of_range.
    double seconds(std::string_view key) const;

    // Whether the service's values of each part were taken (for diagnostics).
    bool runtimeFromService() const { return _runtimeFromService; }
    bool mediaTimingFromService() const { return _mediaTimingFromService; }

    // x equals x rounded to the nearest whole number.
    static bool whole(double x);

    // The built-in defaults' JSON: {"runtime": {...}, "mediaTiming": {...}}.
    static const Json& defaults();

private:
    std::shared_ptr<const Json> _runtime;
    std::shared_ptr<const Json> _mediaTiming;
    bool _runtimeFromService = false;
    bool _mediaTimingFromService = false;
};

}  // namespace orvelle

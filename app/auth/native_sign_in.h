#pragma once
// Native sign-in through the platform's own account sheet, over the channel
// "orvelle/native_sign_in": the channel client, and the checks of everything
// that comes back from the platform and from the service's native endpoints.
//
// Only strings cross the channel. The request and the credentials are the
// JSON text of an object of texts; a platform error is a channel failure
// whose message is the JSON text {"code": text, "details": object}. This
// host installs no handler there, so every call fails as not implemented.
//
// Nothing that reaches a mark, an event or a failure scene carries a message
// text of the platform: the error's details are reduced to checked numbers
// and names (`NativeSignInError`, `NativeCancel`).

#include "app/core/base/telemetry_codes.h"

#include <nlohmann/json.hpp>
#include <qcorotask.h>

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace orvelle {

class ChannelEndpoint;

inline constexpr const char* kNativeSignInChannel = "orvelle/native_sign_in";

// The checked details of a failed native sign-in.
struct NativeSignInError {
    static constexpr std::int64_t kMaxCode = 9'999'999;
    static constexpr std::int64_t kMaxSheetMs = 3'600'000;

    QString domain;
    std::int64_t code = 0;
    // Kept only together.
    std::optional<QString> causeDomain;
    std::optional<std::int64_t> causeCode;
    std::optional<std::int64_t> sheetMs;
    std::optional<bool> background;

    // "apple_auth", "web_auth", "google_sign_in", "appauth", "url",
    // "credential_manager", "app", "other".
    static bool knownDomain(const std::string& domain);
    // None unless `details` is an object with a known "domain" and an
    // integer "code" of magnitude at most kMaxCode; the other members are
    // kept only when they keep their rules.
    static std::optional<NativeSignInError> of(const nlohmann::ordered_json& details);

    // "domain:code".
    QString wire() const;
    // "causeDomain:causeCode", or none.
    std::optional<QString> causeWire() const;

    friend bool operator==(const NativeSignInError&, const NativeSignInError&) = default;
};

// A native cancellation: the bracketed code at the start of the platform's
// message, if any, and what kind of cancel it reads as.
struct NativeCancel {
    std::optional<int> code;
    // "reauth", "user" or "other".
    QString kind;

    friend bool operator==(const NativeCancel&, const NativeCancel&) = default;
};

// None unless `details` is an object with a text "cancelMessage". The message
// itself is dropped here.
std::optional<NativeCancel> nativeCancelOf(const nlohmann::ordered_json& details);

// The accepted answer of ".../start".
struct NativeStart {
    QString state;
    QString nonce;
    std::optional<QString> serverClientId;
};
// None unless the body is a JSON object with a text "state" and a text "nonce".
std::optional<NativeStart> nativeStartOf(const QByteArray& body);
// The non-empty text "token" of a JSON object; none otherwise.
std::optional<QString> nativeTokenOf(const QByteArray& body);

// A platform error on the native sign-in channel: its code, and the details
// the flow reads. What it says as text is the code alone.
class NativeSignInPlatformError : public PlatformException {
public:
    NativeSignInPlatformError(const QString& code, nlohmann::ordered_json details);
    const nlohmann::ordered_json& details() const { return _details; }

private:
    nlohmann::ordered_json _details;
};

// No handler answers the channel (this host has none).
class NativeSignInMissing : public std::runtime_error {
public:
    NativeSignInMissing() : std::runtime_error("NativeSignInMissing(orvelle/native_sign_in)") {}
};

// The error a channel failure stands for: a NativeSignInPlatformError with the
// message's code and details; a message that is not that form gives the code
// "failed" without details.
NativeSignInPlatformError nativePlatformErrorOf(const QString& message);
// The credentials of an "authenticate" answer: a JSON object whose members
// are all texts, in the platform's order. An answer that is empty, not
// such an object, or an empty object gives none.
std::optional<nlohmann::ordered_json> nativeCredentialsOf(const QString& answer);

// The channel client. Without an endpoint it uses the host's (`appChannels`)
// at each call.
class NativeSignIn {
public:
    using Texts = nlohmann::ordered_json;

    explicit NativeSignIn(ChannelEndpoint* endpoint = nullptr) : _endpoint(endpoint) {}
    virtual ~NativeSignIn() = default;

    // Whether the platform can sign in natively; this system always says yes.
    virtual QCoro::Task<bool> available();
    // Shows the platform's sheet with `request` (an object of texts) and
    // gives the credentials. Throws NativeSignInPlatformError (an empty or
    // unreadable answer: code "invalid") or NativeSignInMissing.
    virtual QCoro::Task<Texts> authenticate(Texts request);
    // Asks the platform to close its sheet; every failure is ignored.
    virtual QCoro::Task<> cancel();

private:
    ChannelEndpoint* endpoint() const;
    ChannelEndpoint* _endpoint;
};

}  // namespace orvelle

/*
 * Reduces JSON from the platform and the service to checked values, and carries sign-in calls over
 * the channel. Parsing is strict about what a result needs and lenient about extras: a missing
 * required member yields none, while a bad optional one is dropped. On the channel path,
 * `authenticate` sends the request as JSON text, then turns the reply into credentials or an
 * exception. The details kept in that exception stay unchecked until `NativeSignInError::of` or
 * `nativeCancelOf` reads them.
 */
#include "app/auth/native_sign_in.h"

#include "app/core/base/bounded_json.h"
#include "app/core/base/json_integer.h"
#include "app/core/channels.h"

#include <QRegularExpression>

#include <array>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// The result points into `object`, so it is valid only while that object lives unchanged. A member
// that is present but null gives a non-null pointer, which is why callers still test the type.
const Json* member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// `get` throws on a value that is not a string, so callers check `is_string()` first.
QString textOf(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

}  // namespace

// ---- the checked details

bool NativeSignInError::knownDomain(const std::string& domain) {
    // The match is exact and case-sensitive: "app" passes, "App" does not. Only names from this
    // list can end up in `wire()` and `causeWire()`.
    static const std::array<const char*, 8> domains{"apple_auth", "web_auth", "google_sign_in", "appauth",
                                                    "url",        "credential_manager", "app", "other"};
    for (const char* known : domains) {
        if (domain == known)
            return true;
    }
    return false;
}

std::optional<NativeSignInError> NativeSignInError::of(const Json& details) {
    if (!details.is_object())
        return std::nullopt;
    const Json* domain = member(details, "domain");
    const Json* code = member(details, "code");
    if (!domain || !domain->is_string() || !knownDomain(domain->get<std::string>()) || !code)
        return std::nullopt;
    // An out-of-range code rejects the whole error instead of being clamped: 9999999 passes,
    // 10000000 gives none.
    const auto number = jsonIntegerIn(*code, -kMaxCode, kMaxCode);
    if (!number)
        return std::nullopt;
    NativeSignInError error;
    error.domain = textOf(*domain);
    error.code = *number;

    const Json* causeDomain = member(details, "causeDomain");
    const Json* causeCode = member(details, "causeCode");
    // Both cause fields are set in the innermost branch, so a known domain with a bad code leaves
    // neither. The main error survives without its cause.
    if (causeDomain && causeCode && causeDomain->is_string() && knownDomain(causeDomain->get<std::string>())) {
        if (const auto cause = jsonIntegerIn(*causeCode, -kMaxCode, kMaxCode)) {
            error.causeDomain = textOf(*causeDomain);
            error.causeCode = *cause;
        }
    }
    // A value outside 0 to 3600000 leaves the field empty without rejecting the error.
    if (const Json* sheet = member(details, "sheetMs"))
        error.sheetMs = jsonIntegerIn(*sheet, 0, kMaxSheetMs);
    if (const Json* background = member(details, "background"); background && background->is_boolean())
        error.background = background->get<bool>();
    return error;
}

QString NativeSignInError::wire() const { return domain + QLatin1Char(':') + QString::number(code); }

std::optional<QString> NativeSignInError::causeWire() const {
    // The fields are public and can be set one by one, so both are tested before either is read.
    if (!causeDomain || !causeCode)
        return std::nullopt;
    return *causeDomain + QLatin1Char(':') + QString::number(*causeCode);
}

std::optional<NativeCancel> nativeCancelOf(const Json& details) {
    if (!details.is_object())
        return std::nullopt;
    const Json* message = member(details, "cancelMessage");
    if (!message || !message->is_string())
        return std::nullopt;
    // Trimming comes first because the pattern below is anchored at the start; leading spaces
    // would otherwise hide the code.
    const QString text = textOf(*message).trimmed();

    // At most five digits, so `toInt` cannot overflow. "[1001] closed" gives 1001; "[123456]
    // closed" does not match and leaves the code empty.
    static const QRegularExpression leadingCode(QStringLiteral("^\\[([0-9]{1,5})\\]"));
    static const QRegularExpression byUser(QStringLiteral("cancell?ed by (the )?user|user cancell?ed"),
                                           QRegularExpression::CaseInsensitiveOption);
    NativeCancel cancel;
    if (const QRegularExpressionMatch match = leadingCode.match(text); match.hasMatch())
        cancel.code = match.captured(1).toInt();
    // Order matters: "reauth" wins over the user wording, so "Reauth failed, canceled by user"
    // reads as "reauth". The second pattern accepts both "canceled" and "cancelled".
    if (text.contains(QLatin1String("reauth"), Qt::CaseInsensitive))
        cancel.kind = QStringLiteral("reauth");
    else if (byUser.match(text).hasMatch())
        cancel.kind = QStringLiteral("user");
    else
        cancel.kind = QStringLiteral("other");
    return cancel;
}

// ---- the service's answers

std::optional<NativeStart> nativeStartOf(const QByteArray& body) {
    const Json json = parseOutsideJson(body);
    if (!json.is_object())
        return std::nullopt;
    const Json* state = member(json, "state");
    const Json* nonce = member(json, "nonce");
    if (!state || !state->is_string() || !nonce || !nonce->is_string())
        return std::nullopt;
    NativeStart start{textOf(*state), textOf(*nonce), std::nullopt};
    // The client id is optional: one of the wrong type is treated as absent and the start is still
    // accepted.
    if (const Json* id = member(json, "serverClientId"); id && id->is_string())
        start.serverClientId = textOf(*id);
    return start;
}

std::optional<QString> nativeTokenOf(const QByteArray& body) {
    const Json json = parseOutsideJson(body);
    if (!json.is_object())
        return std::nullopt;
    const Json* token = member(json, "token");
    if (!token || !token->is_string() || token->get<std::string>().empty())
        return std::nullopt;
    return textOf(*token);
}

// ---- the channel

NativeSignInPlatformError::NativeSignInPlatformError(const QString& code, Json details)
    : PlatformException(code, QString()), _details(std::move(details)) {}

NativeSignInPlatformError nativePlatformErrorOf(const QString& message) {
    const Json json = parseOutsideJson(message.toStdString());
    if (json.is_object()) {
        const Json* code = member(json, "code");
        if (code && code->is_string()) {
            const Json* details = member(json, "details");
            // An empty code names nothing: it reads as a plain failure.
            const QString text = textOf(*code);
            // `details` points into the local `json`, so it is copied into the exception before
            // `json` goes away. It may be any JSON type here; the readers of the details reject
            // whatever is not an object.
            return NativeSignInPlatformError(text.isEmpty() ? QStringLiteral("failed") : text,
                                             details ? *details : Json());
        }
    }
    // `Json()` is null, for which both `NativeSignInError::of` and `nativeCancelOf` give none.
    return NativeSignInPlatformError(QStringLiteral("failed"), Json());
}

std::optional<Json> nativeCredentialsOf(const QString& answer) {
    if (answer.isEmpty())
        return std::nullopt;
    Json json = parseOutsideJson(answer.toStdString());
    if (!json.is_object() || json.empty())
        return std::nullopt;
    // One member that is not a text discards the whole answer, so callers can read each value as a
    // string without testing it.
    for (const auto& [name, value] : json.items()) {
        if (!value.is_string())
            return std::nullopt;
    }
    return json;
}

ChannelEndpoint* NativeSignIn::endpoint() const { return _endpoint ? _endpoint : appChannels(); }

// Answers without asking the channel, so a missing handler shows up only when `authenticate`
// throws `NativeSignInMissing`.
QCoro::Task<bool> NativeSignIn::available() { co_return true; }

QCoro::Task<NativeSignIn::Texts> NativeSignIn::authenticate(Texts request) {
    const QString channel = QLatin1String(kNativeSignInChannel);
    const QString method = QStringLiteral("authenticate");
    // `dump()` throws on text that is not valid UTF-8; the call then fails before anything is
    // sent.
    const QVariant argument(QString::fromStdString(request.dump()));
    const ChannelReply reply = co_await callHost(endpoint(), channel, method, argument);
    // Both failure kinds leave by exception, so the code after the switch can rely on a `Value`
    // reply.
    switch (reply.kind) {
    case ChannelReply::Kind::NotImplemented:
        throw NativeSignInMissing();
    case ChannelReply::Kind::Error:
        throw nativePlatformErrorOf(reply.error);
    case ChannelReply::Kind::Value:
        break;
    }
    // A value that is not a string becomes an empty answer, which `nativeCredentialsOf` turns into
    // none. Wrong type, empty text and unusable JSON thus all end in the same "invalid" error.
    const QString answer = reply.value.typeId() == QMetaType::QString ? reply.value.toString() : QString();
    std::optional<Texts> credentials = nativeCredentialsOf(answer);
    if (!credentials)
        throw NativeSignInPlatformError(QStringLiteral("invalid"), Json());
    co_return std::move(*credentials);
}

// Shares no state with a running `authenticate`: that call still ends only through its own channel
// reply.
QCoro::Task<> NativeSignIn::cancel() {
    const QString channel = QLatin1String(kNativeSignInChannel);
    const QString method = QStringLiteral("cancel");
    // A failure or a missing handler leaves nothing to close.
    const ChannelReply reply = co_await callHost(endpoint(), channel, method);
    (void)reply;
}

}  // namespace orvelle

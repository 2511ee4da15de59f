// What comes back in a native sign-in: the platform's error message and its
// details, its credentials, and the service's start and exchange answers.

#include "app/auth/native_sign_in.h"
#include "app/core/base/bounded_json.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

// Runs one input through the native sign-in readers and holds what they accept to its bounds with
// fuzz::check. The decoded text becomes a platform error, whose details go on to the native-error
// and cancel readers; those two then read the raw bytes as JSON details. The credentials, start
// and token readers follow independently. A reader that returns nothing passes, so only accepted
// values are checked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const QString text = QString::fromUtf8(bytes);

    const NativeSignInPlatformError error = nativePlatformErrorOf(text);
    fuzz::check(!error.code().isEmpty());
    if (const auto native = NativeSignInError::of(error.details())) {
        fuzz::check(NativeSignInError::knownDomain(native->domain.toStdString()));
        fuzz::check(native->code >= -NativeSignInError::kMaxCode && native->code <= NativeSignInError::kMaxCode);
        // The cause's domain and code come as a pair: either one alone fails the check.
        fuzz::check(native->causeDomain.has_value() == native->causeCode.has_value());
        // An absent sheetMs passes by short circuit; a present one must lie in 0 to kMaxSheetMs.
        fuzz::check(!native->sheetMs || (*native->sheetMs >= 0 && *native->sheetMs <= NativeSignInError::kMaxSheetMs));
        (void)native->wire();
        (void)native->causeWire();
    }
    if (const auto cancel = nativeCancelOf(error.details())) {
        fuzz::check(cancel->kind == QLatin1String("reauth") || cancel->kind == QLatin1String("user") ||
                    cancel->kind == QLatin1String("other"));
        fuzz::check(!cancel->code || (*cancel->code >= 0 && *cancel->code <= 99999));
    }
    // The same bytes as the details themselves.
    const auto details = parseOutsideJson(bytes);
    if (!details.is_discarded()) {
        (void)NativeSignInError::of(details);
        (void)nativeCancelOf(details);
    }
    if (const auto credentials = nativeCredentialsOf(text)) {
        fuzz::check(credentials->is_object() && !credentials->empty());
        (void)credentials->dump();
    }
    if (const auto start = nativeStartOf(bytes))
        (void)start->serverClientId;
    if (const auto token = nativeTokenOf(bytes))
        fuzz::check(!token->isEmpty());
    return 0;
}

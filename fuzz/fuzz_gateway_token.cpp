// The target token of a gateway URL, as any local process can send it: it
// decodes to an address or to nothing, and every address the gateway hands
// out decodes back to itself.

#include "fuzz/fuzz_support.h"
#include "ov_gateway/target_token.h"

#include <QUrl>

using namespace orvelle;

namespace {

// An address given out as a token must come back as the same address.
void requireRoundTrip(const QUrl& target) {
    const QString token = encodeTargetToken(target, {});
    const std::optional<QUrl> back = decodeTargetToken(token);
    if (!back || targetText(*back) != targetText(target))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(fuzz::bytesOf(data, size));

    // The input as a token: whatever it decodes to is handed out again.
    if (const std::optional<QUrl> decoded = decodeTargetToken(text))
        requireRoundTrip(*decoded);

    // The input as an address the gateway serves (a long one takes a handle).
    const QUrl target(text, QUrl::StrictMode);
    if (target.isValid() && !target.isEmpty() && !targetText(target).isEmpty())
        requireRoundTrip(target);
    return 0;
}

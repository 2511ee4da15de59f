// The client configuration documents and the addresses they are fetched
// from: malformed JSON never throws, and the speed policy's cache form reads
// back as the same policy.

#include "app/core/base/bounded_json.h"
#include "app/web/mse_buffer.h"
#include "app/web/speed_policy.h"
#include "app/web/web_config.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    (void)webConfigUri(QUrl(QString::fromUtf8(bytes)), QStringLiteral("16"));

    // A refused text comes back as a discarded value, not as an exception, so nothing here catches
    // one.
    const auto v = parseOutsideJson(bytes);
    if (v.is_discarded())
        return 0;
    // The envelope must be an object within the size cap whatever kind of JSON v is, even a bare
    // number.
    const auto envelope = webConfigEnvelope(v);
    if (!envelope.is_object() || envelope.dump().size() > kWebConfigEnvelopeMaxBytes)
        __builtin_trap();
    const auto late = LateRuntimeValues::of(v);
    (void)late.applyTo(envelope);
    (void)late.applyTo(v);
    (void)withWebBuiltins(v, v);
    if (v.is_object()) {
        if (const auto sites = v.find("webSites"); sites != v.end())
            (void)metadataTrackSitesOf(*sites);
        // The member is tried here and the whole document goes through the same parsers below, so
        // inputs reach them without having to spell the key.
        if (const auto mse = v.find("mseCapture"); mse != v.end()) {
            const auto lists = mseWorkerSitesOf(*mse);
            (void)withMseWorkerSites(*mse, lists);
        }
    }
    (void)metadataTrackSitesOf(v);
    const auto lists = mseWorkerSitesOf(v);
    (void)withMseWorkerSites(v, lists);

    // The policy need not equal the input, but once written by toCache and parsed again it must
    // compare equal.
    for (const auto* value : {&v, &envelope}) {
        const WebSpeedPolicy policy = WebSpeedPolicy::parse(*value);
        if (!(WebSpeedPolicy::parse(policy.toCache()) == policy))
            __builtin_trap();
    }
    (void)MseBufferPolicy::parse(v);
    if (v.is_object())
        if (const auto buffer = v.find("mseBuffer"); buffer != v.end())
            (void)MseBufferPolicy::parse(*buffer);
    return 0;
}

// What telemetry learns about a local video from its first bytes and its
// name: every function gives an answer from its fixed set, never the name.

#include "app/extraction/local_file_facts.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    (void)localHeaderKind(bytes.left(kLocalHeaderBytes));
    (void)localHeaderKind(bytes);
    const QString magic = localFileMagic(bytes);
    if (magic.size() > 16)
        __builtin_trap();

    const QString name = QString::fromUtf8(bytes);
    (void)localContentKind(name);
    (void)localNameScript(name);
    if (localFileBaseName(name).toUcs4().size() > 128)
        __builtin_trap();
    if (const auto ext = localRawExtension(name)) {
        if (ext->isEmpty() || ext->size() > 5)
            __builtin_trap();
    }
    (void)localContentFacts(name);
    return 0;
}

// What a subtitle export reads from outside: the downloaded file that is
// shifted, the error answer's body in the charset its content type names, and
// titles and language tags that become a file name. The first byte picks the
// offset and the content type; the rest is the input.

#include "app/captions/subtitle_export_text.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

namespace {

constexpr double kOffsets[] = {0.0, 2.5, -5.0, 0.0005, -0.0005, 3600.0, -86400.0, 1e9};
const QByteArray kContentTypes[] = {"application/json", "application/json; charset=utf-16le", "text/plain",
                                    "application/json; charset=\"latin1\"", "application/json; charset=bogus",
                                    "text/html; charset=shift_jis", "", "application/json;charset=UTF-32"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const double offset = kOffsets[data[0] & 7];
    const QByteArray contentType = kContentTypes[(data[0] >> 3) & 7];
    const QByteArray bytes = fuzz::bytesOf(data + 1, size - 1);
    const QString text = QString::fromUtf8(bytes);

    try {
        const QString shifted = shiftSubtitleTimes(text, offset);
        if (offset == 0 && shifted != text)
            __builtin_trap();
        if (offset != 0 && (!shifted.endsWith(QLatin1Char('\n')) ||
                            (shifted.endsWith(QLatin1String("\n\n")) && shifted.size() > 1)))
            __builtin_trap();
        // Line ends are line feeds alone once shifted.
        if (offset != 0 && shifted.contains(QLatin1String("\r\n")))
            __builtin_trap();
        // A shifted text shifts again: every stamp it wrote is readable.
        if (offset != 0)
            shiftSubtitleTimes(shifted, 1.0);
    } catch (const SubtitleExportError& e) {
        if (e.code() != QLatin1String("format_invalid"))
            __builtin_trap();
    }

    // Any body gives a code or "network", never a failure.
    (void)subtitleExportErrorCode(bytes, contentType);

    const QString name = subtitleExportFilename(text, text.left(40), QStringLiteral("vtt"));
    if (!name.endsWith(QLatin1String(".vtt")) || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        __builtin_trap();
    for (QChar c : name)
        if (c.unicode() < 0x20)
            __builtin_trap();
    return 0;
}

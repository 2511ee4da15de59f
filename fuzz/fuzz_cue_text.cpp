// Cue texts of embedded text tracks and track language tags. The first byte
// picks how the rest becomes text: 0 as UTF-8, 1 as raw UTF-16 (lone
// surrogates included). The cleaner gives one trimmed line of at most 2,000
// code units without control characters (trimmed before the cut, so a cut
// line may end on a space); the language readers give a tag of their
// pattern or nothing.

#include "app/captions/tracks/subtitle_file.h"
#include "app/captions/tracks/track_material.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>

using namespace orvelle;

namespace {

bool isTag(const QString& tag) {
    const QStringList parts = tag.split(QLatin1Char('-'));
    const auto all = [](const QString& part, bool digits) {
        return std::all_of(part.begin(), part.end(), [digits](QChar c) {
            return (c >= u'a' && c <= u'z') || (digits && c >= u'0' && c <= u'9');
        });
    };
    if (parts.first().size() < 2 || parts.first().size() > 3 || !all(parts.first(), false))
        return false;
    for (qsizetype i = 1; i < parts.size(); ++i)
        if (parts.at(i).size() < 2 || parts.at(i).size() > 8 || !all(parts.at(i), true))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool utf16 = data[0] & 1;
    const QByteArray bytes = fuzz::bytesOf(data + 1, size - 1);
    const QString text = utf16 ? QString(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2)
                               : QString::fromUtf8(bytes);

    const QString clean = cleanCueText(text);
    if (clean.size() > kCueTextMaxLength)
        __builtin_trap();
    // Trimmed before the cut: a line cut at the limit may end on a space.
    const bool cut = clean.size() >= kCueTextMaxLength - 1;
    const QString trimmed = trimSubtitleText(clean);
    if (!clean.isEmpty() && trimmed != clean && !(cut && clean.startsWith(trimmed)))
        __builtin_trap();
    for (qsizetype i = 0; i < clean.size(); ++i) {
        const char16_t c = clean.at(i).unicode();
        if ((c < 0x20) || (c != u' ' && isSubtitleSpace(c)))
            __builtin_trap();
    }
    // The cut keeps pairs whole: a valid text stays valid.
    if (text.isValidUtf16() && !clean.isValidUtf16())
        __builtin_trap();
    // Cleaning is idempotent for what cannot be re-read as markup or entities.
    if (!cut && !clean.contains(u'&') && !clean.contains(u'<') && !clean.contains(u'{') && !clean.contains(u'\\') &&
        cleanCueText(clean) != clean)
        __builtin_trap();

    if (const auto tag = normalizeTrackLanguage(text))
        if (tag->isEmpty() || *tag == QLatin1String("und") || !isTag(*tag) || tag->contains(u'_'))
            __builtin_trap();
    if (const auto tag = webTrackLanguage(text))
        if (!isTag(*tag))
            __builtin_trap();
    return 0;
}

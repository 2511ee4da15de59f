// The release document, update fixes, version texts, caption presets and the
// clip-share section of the client configuration: any JSON gives a value or
// nothing, only the release document's three wrong types throw, and what is
// accepted keeps its bounds.

#include "app/captions/clip_share.h"
#include "app/core/app_release.h"
#include "app/core/base/bounded_json.h"
#include "app/core/base/value_errors.h"
#include "app/core/store/caption_preset.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

namespace {

// Checks that release documents, version comparison, update fixes, caption presets and clip-share
// settings keep their bounds on outside input. The version comparison takes any bytes; the rest
// needs them to parse as JSON. This helper reads a release for one platform and passes it on to
// the announcement and update decisions; it absorbs JsonTypeError alone, so another exception ends
// the run. The fixes that were accepted are parsed again and then used for a failure lookup.
void release(const nlohmann::ordered_json& v, const char* platform, bool windowsZip) {
    try {
        const AppRelease r = AppRelease::parse(v, QString::fromLatin1(platform), windowsZip);
        if (r.wholeVideoConcurrency < 1 || r.wholeVideoConcurrency > 4)
            __builtin_trap();
        // An announcement that was kept must have at least one text, since textFor is asked for a
        // language it may not hold.
        for (const Announcement& a : r.announcements) {
            if (a.texts.empty())
                __builtin_trap();
            (void)a.textFor(QStringLiteral("zh-CN"));
        }
        (void)dueAnnouncements(r, QDateTime::currentDateTimeUtc(), QString::fromLatin1(platform), {},
                               QStringLiteral("1.2.3"));
        if (r.platformRelease)
            (void)updateNeed(QStringLiteral("1.0.0"), r.platformRelease);
    } catch (const JsonTypeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);

    // Two version texts, split at the first line feed.
    const QString text = QString::fromUtf8(bytes);
    const QString a = text.section(u'\n', 0, 0);
    const QString b = text.section(u'\n', 1);
    // Swapping the arguments must negate the result exactly: if "1.2" against "1.3" gives -1, the
    // reverse must give 1. Without a line feed b is empty, so the whole text is compared with an
    // empty version.
    if (compareVersions(a, b) != -compareVersions(b, a) || compareVersions(a, a) != 0)
        __builtin_trap();

    const auto v = parseOutsideJson(bytes);
    if (v.is_discarded())
        return 0;
    release(v, "macos", false);
    release(v, "windows", true);
    release(v, "android", false);
    const auto fixes = UpdateFix::parseList(v);
    // An accepted fix must survive a round trip: an object rebuilt from its code and fixedIn alone
    // has to parse again.
    for (const UpdateFix& fix : fixes)
        if (!UpdateFix::parse(nlohmann::ordered_json{{"code", fix.code.toStdString()},
                                                     {"fixedIn", fix.fixedIn.toStdString()}}))
            __builtin_trap();
    (void)failureUpdateFix(fixes, QStringLiteral("window_failed"), QStringLiteral("1.0.0"),
                           QStringLiteral("9.9.9"), std::nullopt, std::nullopt);

    if (const auto presets = normalizeCaptionPresets(v)) {
        // An accepted set holds one to three presets; an empty set must come back as nothing
        // instead.
        if (presets->empty() || presets->size() > 3)
            __builtin_trap();
        for (const auto& [name, preset] : *presets)
            if (preset.width < 40 || preset.width > 90 || preset.fontSize < 16 || preset.fontSize > 48)
                __builtin_trap();
    }
    if (const auto clip = ClipShareConfig::parse(v))
        if (clip->maxSeconds < 1 || clip->maxSeconds > 30 || clip->endcardMs < 0 || clip->endcardMs > 5000)
            __builtin_trap();
    // Each member is also tried as a document of its own, which reaches sections nested one level
    // down. These results are not checked.
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it) {
            (void)normalizeCaptionPresets(it.value());
            (void)ClipShareConfig::parse(it.value());
            (void)UpdateFix::parseList(it.value());
        }
    return 0;
}

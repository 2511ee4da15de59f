// The preferences file as found on disk, read through the settings, and
// written back.

#include "app/core/store/app_settings.h"
#include "app/core/store/preferences.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

// Puts the input on disk as the preferences file, then reads it through AppSettings, changes one
// value and flushes the store. The file has to be in place before the store is built on its path.
// No result is compared, so a run fails only by crashing or by an exception that escapes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QString path = fuzz::scratch() + QStringLiteral("/preferences/preferences.json");
    fuzz::placeFile(path, fuzz::bytesOf(data, size));
    PreferencesStore prefs(path);
    {
        // The inner block ends the settings before the flush, while the store they were built on
        // is still alive.
        AppSettings settings(prefs);
        (void)settings.uiLanguage();
        (void)settings.appearance();
        (void)settings.targetLanguage();
        (void)settings.targetLanguageChosen();
        (void)settings.targetLanguageOptions();
        (void)settings.subtitleMode();
        (void)settings.captionFontSize();
        (void)settings.captionWidth();
        (void)settings.captionBackground();
        (void)settings.captionSourceScale();
        (void)settings.captionLineSpacing();
        (void)settings.captionTextColor();
        (void)settings.subtitleBottom();
        (void)settings.captionOffsetX();
        (void)settings.captionTimeOffset(QStringLiteral("a"));
        (void)settings.sourceLanguageFor(QStringLiteral("a"));
        (void)settings.sourcePreference(QStringLiteral("a"));
        (void)settings.searchEngine();
        (void)settings.pinnedSites();
        (void)settings.hiddenSites();
        // Writes under "b", a key the reads above did not ask for.
        settings.setCaptionTimeOffset(QStringLiteral("b"), 1.5);
    }
    (void)prefs.flush();
    return 0;
}

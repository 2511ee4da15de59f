// The settings store: defaults, bounds, listeners, the per-media memories and
// persistence across a restart.

#include "app/core/store/app_settings.h"
#include "app/core/store/caption_preset.h"
#include "app/core/store/preferences.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

using namespace orvelle;
using nlohmann::ordered_json;

namespace {

// A private preferences file per test, and settings over it with fixed locales.
struct Fixture {
    // Declared first and so destroyed last: members go in reverse order, and the directory must
    // still exist while the store above it is torn down.
    QTemporaryDir dir;
    // Declared before the settings, which refer to this store, so that they are destroyed before
    // it.
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<AppSettings> settings;
    // Read by the callback given to load. Although declared last, it is already initialised when
    // the constructor body calls open().
    QStringList locales{QStringLiteral("de-DE"), QStringLiteral("en-US")};

    // The callback made in open() captures this, so a Fixture has to stay where it was built.
    Fixture() { open(); }
    QString path() const { return dir.filePath(QStringLiteral("prefs.json")); }
    void open() {
        // The settings were loaded over the old store, which the next line destroys, so they have
        // to go first.
        settings.reset();
        prefs = std::make_unique<PreferencesStore>(path());
        // load is a coroutine; waitFor blocks until it finishes, so the fixture is ready for use
        // when open() returns.
        settings = QCoro::waitFor(AppSettings::load(*prefs, [this] { return locales; }));
    }
    // Simulates a restart: everything written reaches the disk, then both reopen.
    void restart() {
        settings.reset();
        // Needed although open() replaces the store anyway: the assignment there builds the new
        // store before it destroys the old one, and the new one would then read the file before
        // the old one had gone.
        prefs.reset();
        open();
    }
};

}  // namespace

// Exercises the settings from both sides of the store they sit on. Where the reading rules matter,
// a test puts a raw value into the preferences and asks a getter; where the writing rules matter,
// it calls a setter and looks at the raw value, since a getter could hide what was really stored.
// Keys passed to the preferences have no prefix, while the same keys in the file begin with
// "app.". Each test builds its own fixture or temporary directory, so no stored value passes from
// one test or data row to the next.
class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void freshInstallDefaults() {
        // The temporary directory is new, so there is no preferences file and each value below
        // comes from a default or from the fixture's locales.
        Fixture f;
        AppSettings& s = *f.settings;
        QCOMPARE(s.autoTranslate(), true);
        QCOMPARE(s.uiLanguage(), QString());
        QCOMPARE(s.appearance(), QString());
        // Derived from the first locale, de-DE. Nothing is stored for it, which is why the next
        // check says it was not chosen.
        QCOMPARE(s.targetLanguage(), QStringLiteral("de"));
        QCOMPARE(s.targetLanguageChosen(), false);
        // de comes from de-DE, en and es from en-US.
        QCOMPARE(s.targetLanguageOptions(), (QStringList{"de", "en", "es"}));
        QCOMPARE(s.hasStartedTranslation(), false);
        QCOMPARE(s.subtitleMode(), SubtitleMode::bilingual);
        QCOMPARE(s.captionFontSize(), 24);
        QCOMPARE(s.captionWidth(), 90);
        QCOMPARE(s.captionBackground(), 65);
        QCOMPARE(s.captionSourceScale(), 70);
        QCOMPARE(s.captionLineSpacing(), 100);
        QCOMPARE(s.captionTextColor(), QStringLiteral("white"));
        QCOMPARE(s.subtitleBottom(), 0.08);
        QCOMPARE(s.captionOffsetX(), 0.0);
        const QList<int> effects = {s.captionEffect("outline"),  s.captionEffect("outlineOpacity"),
                                    s.captionEffect("shadow"),   s.captionEffect("shadowOpacity"),
                                    s.captionEffect("boxWidth"), s.captionEffect("boxHeight")};
        // In the order listed above: outline 0 at opacity 100, shadow 0 at opacity 80, and no
        // extra box width or height.
        QCOMPARE(effects, (QList<int>{0, 100, 0, 80, 0, 0}));
        QCOMPARE(s.searchEngine(), SearchEngine::google);
        QCOMPARE(s.adBlock(), true);
        QCOMPARE(s.homeShowPresets(), true);
        QCOMPARE(s.homeShowRecent(), true);
        QVERIFY(s.pinnedSites().isEmpty());
        QVERIFY(s.hiddenSites().isEmpty());
        QCOMPARE(s.captionTimeOffset(QStringLiteral("m")), 0.0);
        QCOMPARE(s.sourceLanguageFor(QStringLiteral("m")), QString());
        QVERIFY(!s.sourcePreference(QStringLiteral("m")).has_value());
    }

    // What a getter makes of a stored value: some keys fall back to the
    // default when out of range, others are clamped.
    void storedValuesRead_data() {
        QTest::addColumn<QString>("key");
        // Kept as JSON text so that a row fixes the type as well as the value: 30, 30.0 and "30"
        // are three different cases.
        QTest::addColumn<QByteArray>("stored");  // JSON
        QTest::addColumn<QString>("getter");
        // A double holds the results of the integer and the real getters alike, so one column
        // serves them all.
        QTest::addColumn<double>("expected");
        QTest::newRow("font size below: default") << "captionFontSize" << QByteArray("12") << "font" << 24.0;
        QTest::newRow("font size above: default") << "captionFontSize" << QByteArray("49") << "font" << 24.0;
        // 16 is the smallest size accepted, and 48 the largest that the setter stores.
        QTest::newRow("font size edge") << "captionFontSize" << QByteArray("16") << "font" << 16.0;
        QTest::newRow("font size as text: default")
            << "captionFontSize" << QByteArray("\"30\"") << "font" << 24.0;
        // The parser keeps 30.0 as a real number, and an integer setting does not take one even
        // when it is whole.
        QTest::newRow("font size as real: default")
            << "captionFontSize" << QByteArray("30.0") << "font" << 24.0;
        QTest::newRow("width below: default") << "captionWidth" << QByteArray("39") << "width" << 90.0;
        QTest::newRow("width inside") << "captionWidth" << QByteArray("40") << "width" << 40.0;
        // The background is pulled to the nearest end of 0 to 100, where a font size out of range
        // would give its default.
        QTest::newRow("background above: clamped")
            << "captionBackground" << QByteArray("140") << "background" << 100.0;
        QTest::newRow("background below: clamped")
            << "captionBackground" << QByteArray("-5") << "background" << 0.0;
        QTest::newRow("source scale below: clamped")
            << "captionSourceScale" << QByteArray("20") << "scale" << 55.0;
        QTest::newRow("line spacing 120") << "captionLineSpacing" << QByteArray("120") << "spacing" << 120.0;
        QTest::newRow("line spacing 84: default")
            << "captionLineSpacing" << QByteArray("84") << "spacing" << 100.0;
        QTest::newRow("bottom above: clamped") << "subtitleBottom" << QByteArray("0.9") << "bottom" << 0.85;
        // The reverse of the integer settings: a real setting accepts a JSON integer. The 0 is
        // read as a number and raised to 0.02; had it been refused, the result would be the
        // default 0.08.
        QTest::newRow("bottom integer 0: clamped") << "subtitleBottom" << QByteArray("0") << "bottom" << 0.02;
        QTest::newRow("offset below: clamped") << "captionOffsetX" << QByteArray("-1.5") << "offsetX" << -0.4;
        QTest::newRow("box height above: default")
            << "captionBoxHeight" << QByteArray("31") << "boxHeight" << 0.0;
        QTest::newRow("box height inside") << "captionBoxHeight" << QByteArray("30") << "boxHeight" << 30.0;
        QTest::newRow("outline opacity below: default")
            << "captionOutlineOpacity" << QByteArray("9") << "outlineOpacity" << 100.0;
        QTest::newRow("shadow opacity as real: default")
            << "captionShadowOpacity" << QByteArray("50.0") << "shadowOpacity" << 80.0;
        // Integers no 64-bit signed value holds are no value at all, not a
        // negative one.
        QTest::newRow("background 2^63: default")
            << "captionBackground" << QByteArray("9223372036854775808") << "background" << 65.0;
        // Forced into a signed 64-bit integer this would become -1 and be clamped to 55, so 70
        // shows that the value was treated as absent.
        QTest::newRow("source scale 2^64 - 1: default")
            << "captionSourceScale" << QByteArray("18446744073709551615") << "scale" << 70.0;
        QTest::newRow("line spacing 2^63: default")
            << "captionLineSpacing" << QByteArray("9223372036854775808") << "spacing" << 100.0;
    }
    void storedValuesRead() {
        QFETCH(QString, key);
        QFETCH(QByteArray, stored);
        QFETCH(QString, getter);
        QFETCH(double, expected);
        Fixture f;
        // Written beneath settings that are already loaded. This goes round the setters' clamping,
        // and it works only because the getters consult the store on each call and keep no copy
        // from load time.
        f.prefs->setValue(key, ordered_json::parse(stored.toStdString()));
        AppSettings& s = *f.settings;
        // A data row can carry only a name, so this table turns the name into a call. The lambdas
        // hold s by reference and must not outlive this function.
        const QHash<QString, std::function<double()>> getters = {
            {"font", [&] { return double(s.captionFontSize()); }},
            {"width", [&] { return double(s.captionWidth()); }},
            {"background", [&] { return double(s.captionBackground()); }},
            {"scale", [&] { return double(s.captionSourceScale()); }},
            {"spacing", [&] { return double(s.captionLineSpacing()); }},
            {"bottom", [&] { return s.subtitleBottom(); }},
            {"offsetX", [&] { return s.captionOffsetX(); }},
            {"boxHeight", [&] { return double(s.captionEffect("boxHeight")); }},
            {"outlineOpacity", [&] { return double(s.captionEffect("outlineOpacity")); }},
            {"shadowOpacity", [&] { return double(s.captionEffect("shadowOpacity")); }},
        };
        // A row whose getter name is missing from the table gets an empty std::function, and
        // calling that throws std::bad_function_call.
        QCOMPARE(getters.value(getter)(), expected);
    }

    // Every setter clamps into the key's range.
    void settersClamp() {
        Fixture f;
        AppSettings& s = *f.settings;
        s.setCaptionFontSize(100);
        // Checked in the store because the getter could not show it: a stored 100 would read as
        // the default 24, not as 48.
        QCOMPARE(f.prefs->getInt("captionFontSize"), 48);
        s.setCaptionFontSize(3);
        QCOMPARE(s.captionFontSize(), 16);
        s.setCaptionWidth(10);
        QCOMPARE(s.captionWidth(), 40);
        s.setCaptionBackground(500);
        QCOMPARE(s.captionBackground(), 100);
        s.setCaptionSourceScale(101);
        QCOMPARE(s.captionSourceScale(), 100);
        s.setCaptionLineSpacing(200);
        QCOMPARE(s.captionLineSpacing(), 130);
        s.setSubtitleBottom(0.0);
        QCOMPARE(s.subtitleBottom(), 0.02);
        // NaN lies on no side of a range and cannot be clamped, so the default 0.08 results.
        // Infinity, just below, does have a side and ends at the upper limit 0.4.
        s.setSubtitleBottom(std::numeric_limits<double>::quiet_NaN());
        QCOMPARE(s.subtitleBottom(), 0.08);
        s.setCaptionOffsetX(std::numeric_limits<double>::infinity());
        QCOMPARE(s.captionOffsetX(), 0.4);
        s.setCaptionEffect("boxHeight", 99);
        QCOMPARE(f.prefs->getInt("captionBoxHeight"), 30);
        s.setCaptionEffect("outlineOpacity", 0);
        QCOMPARE(s.captionEffect("outlineOpacity"), 10);
        // An unknown effect name is an error in the calling code and throws, unlike a number out
        // of range.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, s.setCaptionEffect("glow", 5));
        // Colour names are matched with their case, so "Yellow" is unknown and white is stored in
        // its place.
        s.setCaptionTextColor("Yellow");
        QCOMPARE(f.prefs->getString("captionTextColor"), QStringLiteral("white"));
        s.setCaptionTextColor("yellow");
        QCOMPARE(s.captionTextColor(), QStringLiteral("yellow"));
        // A preset is stored as given, whatever its bounds.
        s.applyCaptionPreset(CaptionPreset{95, 50});
        QCOMPARE(f.prefs->getInt("captionWidth"), 95);
        // 50 is above the setter's limit of 48. The raw value is read because the getter would
        // refuse it and answer with the default 24.
        QCOMPARE(f.prefs->getInt("captionFontSize"), 50);
    }

    // The getter tries a valid captionLineSpacing first, then the value that belongs to
    // captionDensity, and only then the default 100.
    void lineSpacingFallsBackToDensity() {
        Fixture f;
        f.prefs->setString("captionDensity", "compact");
        QCOMPARE(f.settings->captionLineSpacing(), 89);
        f.prefs->setInt("captionLineSpacing", 84);
        // 84 is out of range and counts as not stored, so the density still decides: 89, not 100.
        QCOMPARE(f.settings->captionLineSpacing(), 89);
        f.prefs->setInt("captionLineSpacing", 120);
        QCOMPARE(f.settings->captionLineSpacing(), 120);
    }

    void enumerationsByName() {
        Fixture f;
        AppSettings& s = *f.settings;
        f.prefs->setString("captionMode", "source");
        QCOMPARE(s.subtitleMode(), SubtitleMode::source);
        f.prefs->setString("captionMode", "karaoke");
        // A name that matches no mode reads as the default; the unknown text in the store does no
        // harm.
        QCOMPARE(s.subtitleMode(), SubtitleMode::bilingual);
        s.setSubtitleMode(SubtitleMode::translated);
        QCOMPARE(f.prefs->getString("captionMode"), QStringLiteral("translated"));
        f.prefs->setString("searchEngine", "altavista");
        QCOMPARE(s.searchEngine(), SearchEngine::google);
        s.setSearchEngine(SearchEngine::duckduckgo);
        QCOMPARE(f.prefs->getString("searchEngine"), QStringLiteral("duckduckgo"));
    }

    void targetLanguageAndFirstTranslation() {
        Fixture f;
        AppSettings& s = *f.settings;
        f.prefs->setString("tgtLang", "xx");
        QCOMPARE(s.targetLanguage(), QStringLiteral("de"));
        // Chosen means that a value is stored, even one that is not in the table. The language
        // itself still falls back to the locale's de.
        QVERIFY(s.targetLanguageChosen());
        s.setTargetLanguage("zh-hant");
        QCOMPARE(s.targetLanguage(), QStringLiteral("zh-hant"));

        // The older activation marker counts until the flag itself is set.
        f.prefs->setBool("ov.activation.first_translate", true);
        QVERIFY(s.hasStartedTranslation());
        f.prefs->remove("ov.activation.first_translate");
        // Reading the older marker did not copy it into the new flag, so removing the marker takes
        // the answer back to false.
        QVERIFY(!s.hasStartedTranslation());
        QSignalSpy spy(&s, &AppSettings::changed);
        s.markTranslationStarted();
        s.markTranslationStarted();
        // Only the first call writes and notifies. The second finds the flag set and does nothing,
        // unlike the setters in the next test.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(f.prefs->getBool("hasStartedTranslation"), true);
    }

    // Every setter notifies, also without a change, and listeners see the new value.
    void listenersSeeEveryWrite() {
        Fixture f;
        AppSettings& s = *f.settings;
        QList<int> seen;
        QObject context;
        // The returned connection is the handle that removeListener needs later.
        const auto connection = s.addListener(&context, [&] { seen << s.captionFontSize(); });
        s.setCaptionFontSize(30);
        s.setCaptionFontSize(30);
        // Width and size change together but notify once, so a listener does not see a preset half
        // applied.
        s.applyCaptionPreset(CaptionPreset{60, 20});
        s.setCaptionTimeOffset("m", 0.0);
        s.rememberSource(std::nullopt, RememberedSource::asr);  // no key: nothing at all
        // Two equal writes give 30 twice, the preset gives one 20, and the offset of 0.0 gives
        // another 20 although there was nothing to forget. The call without a key adds no entry.
        QCOMPARE(seen, (QList<int>{30, 30, 20, 20}));
        s.removeListener(connection);
        s.setCaptionFontSize(40);
        QCOMPARE(seen.size(), 4);
    }

    void captionTimeOffsets_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<int>("tenths");
        QTest::newRow("0.04 s rounds to nothing") << 0.04 << false << 0;
        // Seconds are turned into whole tenths before the limit applies: 12.3 s is 123 tenths, cut
        // to 100.
        QTest::newRow("12.3 s caps at 10 s") << 12.3 << true << 100;
        // -0.25 s is -2.5 tenths, and the half goes away from zero to -3.
        QTest::newRow("-0.25 s rounds away from zero") << -0.25 << true << -3;
        QTest::newRow("0.05 s rounds away from zero") << 0.05 << true << 1;
        // Infinity is not capped at 10 s; like NaN it stores nothing and drops the earlier value.
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << false << 0;
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << false << 0;
    }
    void captionTimeOffsets() {
        QFETCH(double, seconds);
        QFETCH(bool, stored);
        QFETCH(int, tenths);
        Fixture f;
        AppSettings& s = *f.settings;
        s.setCaptionTimeOffset("m", 2.0);  // an earlier value is replaced or forgotten
        s.setCaptionTimeOffset("m", seconds);
        // The map is one preference holding JSON as text. The pointer access relies on that
        // preference existing, which the write of 2.0 above ensures; forgetting "m" leaves an
        // object without it.
        const ordered_json map = ordered_json::parse(f.prefs->getString("captionOffsets")->toStdString());
        QCOMPARE(map.contains("m"), stored);
        if (stored)
            QCOMPARE(map["m"].get<int>(), tenths);
        QCOMPARE(s.captionTimeOffset(QStringLiteral("m")), tenths / 10.0);
        // Media without a key has no memory, so its offset is 0.
        QCOMPARE(s.captionTimeOffset(std::nullopt), 0.0);
    }

    // Stored maps are read leniently: bad text reads as empty, bad entries are skipped.
    void perMediaMapsRead() {
        Fixture f;
        AppSettings& s = *f.settings;
        f.prefs->setString("captionOffsets", R"({"a": 250, "b": -7, "c": 1.5, "d": "3"})");
        // 250 tenths would be 25 s; the limit applies on reading too and gives 10.
        QCOMPARE(s.captionTimeOffset(QStringLiteral("a")), 10.0);
        QCOMPARE(s.captionTimeOffset(QStringLiteral("b")), -0.7);
        // The map holds whole tenths, so the real 1.5 is skipped, as is the text "3" below, while
        // a and b in the same map still count.
        QCOMPARE(s.captionTimeOffset(QStringLiteral("c")), 0.0);
        QCOMPARE(s.captionTimeOffset(QStringLiteral("d")), 0.0);
        f.prefs->setString("videoSrcLang", R"({"v1": "ja", "v2": "EN", "v3": "pt-br", "v4": 3})");
        QCOMPARE(s.sourceLanguageFor("v1"), QStringLiteral("ja"));
        // Only lower-case tags are accepted. "EN" is skipped and not converted, while pt-br passes
        // with its region.
        QCOMPARE(s.sourceLanguageFor("v2"), QString());
        QCOMPARE(s.sourceLanguageFor("v3"), QStringLiteral("pt-br"));
        QCOMPARE(s.sourceLanguageFor("v4"), QString());
        f.prefs->setString("sourcePrefs", R"({"a": "asr", "b": "track", "c": "ASR"})");
        QCOMPARE(s.sourcePreference(QStringLiteral("a")), RememberedSource::asr);
        QCOMPARE(s.sourcePreference(QStringLiteral("b")), RememberedSource::track);
        QVERIFY(!s.sourcePreference(QStringLiteral("c")));
        f.prefs->setString("sourcePrefs", "[1,2]");
        // The text is valid JSON but an array, not an object, and reads as an empty map.
        QVERIFY(!s.sourcePreference(QStringLiteral("a")));
        f.prefs->setString("captionOffsets", "{not json");
        QCOMPARE(s.captionTimeOffset(QStringLiteral("a")), 0.0);
        // The next write replaces the broken text with the entries written since.
        s.setCaptionTimeOffset("z", 1.0);
        // 1.0 s is stored as 10 tenths, and nothing of the broken text remains.
        QCOMPARE(f.prefs->getString("captionOffsets"), QStringLiteral(R"({"z":10})"));
    }

    // A write moves the key to the end; the oldest keys beyond the cap are dropped.
    void memoriesKeepTheNewestUpToTheirCap_data() {
        QTest::addColumn<QString>("pref");
        QTest::addColumn<int>("cap");
        QTest::newRow("offsets") << "captionOffsets" << 200;
        QTest::newRow("video languages") << "videoSrcLang" << 20;
        QTest::newRow("caption sources") << "sourcePrefs" << 200;
    }
    void memoriesKeepTheNewestUpToTheirCap() {
        QFETCH(QString, pref);
        QFETCH(int, cap);
        Fixture f;
        AppSettings& s = *f.settings;
        // Calls the setter that belongs to the memory under test. The offset has to be other than
        // zero, because a zero is forgotten and would never fill the map.
        auto write = [&](const QString& key) {
            if (pref == QLatin1String("captionOffsets"))
                s.setCaptionTimeOffset(key, 1.0);
            else if (pref == QLatin1String("videoSrcLang"))
                s.setSourceLanguageFor(key, "en");
            else
                s.rememberSource(key, RememberedSource::track);
        };
        // Fills the memory exactly to its cap, so nothing has been dropped yet.
        for (int i = 0; i < cap; ++i)
            write(QStringLiteral("k%1").arg(i));
        write(QStringLiteral("k0"));  // rewritten: now the newest
        write(QStringLiteral("new"));
        // ordered_json keeps the order of the text. The plain json type sorts by key, and the
        // checks on the last two entries would then say nothing about age.
        const ordered_json map = ordered_json::parse(f.prefs->getString(pref)->toStdString());
        // With a cap of 20 the keys k0 to k19 fill it; rewriting k0 moves it behind k19, and "new"
        // makes 21, so k1 goes. That leaves k2 to k19, k0 and "new", 20 in all.
        QCOMPARE(int(map.size()), cap);
        QVERIFY(!map.contains("k1"));  // the least recently written
        QVERIFY(map.contains("k0"));
        QVERIFY(map.contains("k2"));
        QCOMPARE(QString::fromStdString((--map.end()).key()), QStringLiteral("new"));
        QCOMPARE(QString::fromStdString((-- --map.end()).key()), QStringLiteral("k0"));
    }

    // Setting a language that is not a plain lower-case tag erases the remembered one, so "auto"
    // and "EN" both act as a way to forget.
    void declaredLanguageForgetsOnPlainTagsOnly() {
        Fixture f;
        AppSettings& s = *f.settings;
        s.setSourceLanguageFor("v", "ja");
        QCOMPARE(s.sourceLanguageFor("v"), QStringLiteral("ja"));
        s.setSourceLanguageFor("v", "auto");
        QCOMPARE(s.sourceLanguageFor("v"), QString());
        s.setSourceLanguageFor("v", "zh-hant");
        QCOMPARE(s.sourceLanguageFor("v"), QStringLiteral("zh-hant"));
        s.setSourceLanguageFor("v", "EN");
        // "EN" neither becomes en nor leaves zh-hant in place.
        QCOMPARE(s.sourceLanguageFor("v"), QString());
    }

    void homeSites() {
        Fixture f;
        AppSettings& s = *f.settings;
        QStringList thirty;
        // Gives s0, s0, s2, s2 and so on up to s28, s28: 15 different values, each directly
        // followed by its copy.
        for (int i = 0; i < 30; ++i)
            thirty << QStringLiteral("s%1").arg(i % 2 == 0 ? i : i - 1);  // every value twice
        thirty.prepend(QStringLiteral("x"));
        QStringList more = thirty;
        for (int i = 100; i < 130; ++i)
            more << QStringLiteral("s%1").arg(i);
        // 61 entries go in, 46 of them different: x, the 15 even ones and s100 to s129.
        s.setPinnedSites(more);
        QStringList pinned = s.pinnedSites();
        // Duplicates are removed before the list is cut to 24. Cutting first would keep only 13
        // different values from the first 24 entries.
        QCOMPARE(pinned.size(), 24);
        QCOMPARE(pinned.first(), QStringLiteral("x"));
        QCOMPARE(pinned.at(1), QStringLiteral("s0"));
        QCOMPARE(pinned.at(2), QStringLiteral("s2"));
        QCOMPARE(pinned.removeDuplicates(), 0);
        s.setHiddenSites({"b", "a", "b"});
        // The first of two equal entries keeps its place, and the list is not sorted.
        QCOMPARE(s.hiddenSites(), (QStringList{"b", "a"}));
    }

    void loadDropsTheRetiredSourceLanguage() {
        Fixture f;
        f.prefs->setString("srcLang", "ja");
        f.prefs->setString("uiLanguage", "fr");
        // The removal happens in load, which the restart runs again over the file that now holds
        // the old key.
        f.restart();
        QVERIFY(!f.prefs->contains("srcLang"));
        // The removal is already on disk, not only in memory.
        PreferencesStore other(f.path());
        QVERIFY(!other.contains("srcLang"));
        // The other settings in the file are kept; only the retired key goes.
        QCOMPARE(other.getString("uiLanguage"), QStringLiteral("fr"));
    }

    // The values cover a string, an integer, a real, an effect and a per-media map, so each way of
    // storing makes the trip through the file.
    void settingsSurviveARestart() {
        Fixture f;
        f.settings->setTargetLanguage("ja");
        f.settings->setCaptionFontSize(32);
        f.settings->setSubtitleBottom(0.2);
        f.settings->setCaptionEffect("shadow", 40);
        f.settings->setCaptionTimeOffset("movie", -1.5);
        f.settings->setAppearance("light");
        f.restart();
        // Reached through the fixture again, because the restart destroyed the old settings object
        // and a reference taken before it would dangle.
        QCOMPARE(f.settings->targetLanguage(), QStringLiteral("ja"));
        QCOMPARE(f.settings->captionFontSize(), 32);
        QCOMPARE(f.settings->subtitleBottom(), 0.2);
        QCOMPARE(f.settings->captionEffect("shadow"), 40);
        QCOMPARE(f.settings->captionTimeOffset(QStringLiteral("movie")), -1.5);
        QCOMPARE(f.settings->appearance(), QStringLiteral("light"));
    }

    // A preferences file edited by hand with a wrong type for every setting
    // reads as if none were stored.
    void handEditedWrongTypesReadAsAbsent() {
        // No Fixture here: its constructor opens the store at once, and this file has to be
        // written before that.
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.json");
        {
            // The inner block closes the file at its end, so all the text is written out before
            // the store opens it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The text as a whole is valid JSON, so the file is loaded and each value is judged by
            // itself. Some are wrong only in form: captionOffsets is a real object where text
            // holding JSON is expected, and captionWidth is a number but not a whole one.
            f.write(R"({"app.autoTranslate": "no", "app.uiLanguage": 3, "app.appearance": ["dark"],
                "app.tgtLang": {"x": 1}, "app.hasStartedTranslation": 1, "app.captionMode": true,
                "app.captionFontSize": "30", "app.captionWidth": 60.5, "app.captionBackground": 9223372036854775808,
                "app.captionSourceScale": null, "app.captionLineSpacing": "120", "app.captionDensity": 1,
                "app.captionTextColor": false, "app.subtitleBottom": "0.5", "app.captionOffsetX": [0.1],
                "app.captionOutline": "2", "app.captionShadowOpacity": 18446744073709551615,
                "app.captionOffsets": {"m": 5}, "app.videoSrcLang": ["ja"], "app.sourcePrefs": 1,
                "app.searchEngine": 2, "app.adBlock": 0, "app.homeShowPresets": "false", "app.homeShowRecent": [],
                "app.homePinned": "a.com", "app.homeHidden": ["a.com", 2]})");
        }
        PreferencesStore prefs(path);
        std::unique_ptr<AppSettings> loaded =
            QCoro::waitFor(AppSettings::load(prefs, [] { return QStringList{QStringLiteral("de-DE")}; }));
        AppSettings& s = *loaded;
        QCOMPARE(s.autoTranslate(), true);
        QCOMPARE(s.uiLanguage(), QString());
        QCOMPARE(s.appearance(), QString());
        // From the single locale de-DE passed to load, since the stored object is no language
        // code.
        QCOMPARE(s.targetLanguage(), QStringLiteral("de"));
        QCOMPARE(s.hasStartedTranslation(), false);
        QCOMPARE(s.subtitleMode(), SubtitleMode::bilingual);
        QCOMPARE(s.captionFontSize(), 24);
        QCOMPARE(s.captionWidth(), 90);
        QCOMPARE(s.captionBackground(), 65);
        QCOMPARE(s.captionSourceScale(), 70);
        QCOMPARE(s.captionLineSpacing(), 100);
        QCOMPARE(s.captionTextColor(), QStringLiteral("white"));
        QCOMPARE(s.subtitleBottom(), 0.08);
        QCOMPARE(s.captionOffsetX(), 0.0);
        QCOMPARE(s.captionEffect("outline"), 0);
        QCOMPARE(s.captionEffect("shadowOpacity"), 80);
        QCOMPARE(s.captionTimeOffset(QStringLiteral("m")), 0.0);
        QCOMPARE(s.sourceLanguageFor(QStringLiteral("m")), QString());
        QVERIFY(!s.sourcePreference(QStringLiteral("m")).has_value());
        QCOMPARE(s.searchEngine(), SearchEngine::google);
        QCOMPARE(s.adBlock(), true);
        QCOMPARE(s.homeShowPresets(), true);
        QCOMPARE(s.homeShowRecent(), true);
        QVERIFY(s.pinnedSites().isEmpty());
        // One number among the hidden sites makes the whole list absent. The per-media maps
        // differ: they skip the bad entry and keep the rest.
        QVERIFY(s.hiddenSites().isEmpty());
    }

    // A preferences file that cannot be used is moved aside before the first
    // write could replace it; the settings start from their defaults.
    void unusablePreferencesFileIsKeptAside() {
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.json");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The object is never closed, so the parser rejects the file although a complete
            // setting stands in it.
            f.write("{\"app.captionFontSize\": 30,");
        }
        PreferencesStore prefs(path);
        // Built directly on the store without load, so the steps that load performs, such as
        // dropping srcLang, play no part here.
        AppSettings settings(prefs);
        QCOMPARE(settings.captionFontSize(), 24);
        settings.setCaptionFontSize(40);
        // The checks below read both files from the disk, so the write has to be finished first.
        QVERIFY(prefs.flush());
        // The suffix is added to the full name and gives prefs.json.corrupt in the same directory.
        QFile aside(path + ".corrupt");
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), QByteArray("{\"app.captionFontSize\": 30,"));
        // A second store reads the file itself, which shows that the new value is on disk and not
        // just in the first store's memory.
        QCOMPARE(PreferencesStore(path).getInt("captionFontSize"), 40);
    }

    // A deeply nested file was printed back with two spaces per level on
    // every line: 40 KB became 800 MB. Such a file is refused like any
    // unusable one, and what is written back stays small.
    void deeplyNestedPreferencesAreKeptAside() {
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.json");
        // The brackets balance and the JSON is well formed, so it is the depth of 20000 and not
        // the syntax that gets the file refused.
        const QByteArray content =
            "{\"app.x\":" + QByteArray(20000, '[') + QByteArray(20000, ']') + ",\"app.captionFontSize\":30}";
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        PreferencesStore prefs(path);
        // The font size after the nested value is valid but is not rescued: the file is refused as
        // a whole.
        QVERIFY(!prefs.contains("captionFontSize"));
        prefs.setInt("captionFontSize", 40);
        QVERIFY(prefs.flush());
        // The store now holds one small number. A size near the original 40 KB or above would mean
        // that the nested value had been written back.
        QVERIFY(QFileInfo(path).size() < 1000);
        QFile aside(path + ".corrupt");
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), content);
        // A nested value the program stores as text (a per-media map) is
        // refused when read back, and nothing else is lost.
        prefs.setString("captionOffsets", QString("{\"a\":" + QByteArray(20000, '[') + QByteArray(20000, ']') + "}"));
        AppSettings settings(prefs);
        // The unreadable map affects its own getter only; the offset falls to 0 and the font size
        // stays.
        QCOMPARE(settings.captionFontSize(), 40);
        QCOMPARE(settings.captionTimeOffset(QString("a")), 0.0);
    }

    void addressInput_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("url");
        QTest::newRow("known top-level domain") << "example.com" << true;
        // The last label is not a known domain and there is no port or scheme, so the text counts
        // as a search.
        QTest::newRow("unknown last label") << "notes.txtx" << false;
        QTest::newRow("ip with port and path") << "10.0.0.1:8080/x" << true;
        QTest::newRow("localhost with port") << "localhost:3000" << true;
        QTest::newRow("space without scheme") << "how to cook.com" << false;
        // A port is enough: site is not a known domain here, yet the text is taken as an address.
        QTest::newRow("port on unknown label") << "my.site:80" << true;
        // A scheme followed by :// settles it before the spaces are considered, whereas a space
        // without a scheme means a search.
        QTest::newRow("any scheme") << "foo+bar://what ever" << true;
        // Only the beginning has to look like an IPv4 address; the letters after it do not change
        // the result.
        QTest::newRow("ip prefix") << "192.168.1.5abc" << true;
        QTest::newRow("digits last label") << "host.123" << true;
        QTest::newRow("plain word") << "cats" << false;
        QTest::newRow("trimmed") << "  example.com/path  " << true;
    }
    void addressInput() {
        QFETCH(QString, text);
        QFETCH(bool, url);
        // Knows com alone, so the rows do not depend on any real list of top-level domains.
        const auto known = [](const QString& label) { return label.toLower() == QLatin1String("com"); };
        QCOMPARE(addressInputIsUrl(text, known), url);
    }

    // The fragment is cut from an https address, so links to different moments of one video share
    // a key. A file path and an ftp address are kept whole, since a # there may be part of the
    // name.
    void videoLanguageKeys() {
        QCOMPARE(videoLanguageKey("https://example.com/watch?v=1#t=30"),
                 QStringLiteral("https://example.com/watch?v=1"));
        QCOMPARE(videoLanguageKey("/home/me/movie.mkv"), QStringLiteral("/home/me/movie.mkv"));
        QCOMPARE(videoLanguageKey("ftp://example.com/a#b"), QStringLiteral("ftp://example.com/a#b"));
    }
};

OV_TEST_MAIN(TestSettings)
#include "test_settings.moc"

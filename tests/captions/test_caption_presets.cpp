// Caption presets from the service, the option values the caption controls
// report, which effect sliders show, and the clip-share section.

#include "app/captions/caption_setting_values.h"
#include "app/captions/clip_share.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/caption_preset.h"
#include "app/core/store/preferences.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace orvelle;
using nlohmann::ordered_json;

// Checks how caption presets are read, matched and applied, what the caption controls report for a
// setting, and how the clip-share section is parsed. Slots ending in _data fill a table, and the
// slot of the same name runs once per row. Tests that need settings build their own Settings over
// a temporary directory, so they share no stored values. The clip-share configuration is shared by
// the whole process instead, so the tests that change it reset it through readClipShare. The
// metatype declaration lets a CaptionPresetMap be a table column.
Q_DECLARE_METATYPE(CaptionPresetMap)

namespace {

// Member order matters: the directory must exist before the store takes a path inside it, and the
// store before the settings load from it. Destruction runs in reverse, so the settings go first
// and the directory last.
struct Settings {
    QTemporaryDir dir;
    PreferencesStore prefs{dir.filePath(QStringLiteral("prefs.json"))};
    // load is a coroutine task; waitFor blocks until it finishes, so a test starts with loaded
    // settings.
    std::unique_ptr<AppSettings> settings = QCoro::waitFor(AppSettings::load(prefs));
};

// Appends entries in the order given and merges nothing. The order is part of the value, because
// it decides which of two equal presets matches first.
CaptionPresetMap presets(std::initializer_list<std::pair<const char*, CaptionPreset>> entries) {
    CaptionPresetMap out;
    for (const auto& [name, preset] : entries)
        out.emplace_back(QString::fromLatin1(name), preset);
    return out;
}

}  // namespace

class TestCaptionPresets : public QObject {
    Q_OBJECT
private slots:
    void builtIns() {
        // Each pair is width, then font size.
        QCOMPARE(builtInCaptionPresets(),
                 presets({{"default", {90, 24}}, {"compact", {68, 24}}, {"large", {80, 34}}}));
        // Each built-in name needs a label, so a preset added to the map without one fails here.
        // An unknown name gives an empty string.
        for (const auto& [name, preset] : builtInCaptionPresets())
            QVERIFY(!captionPresetLabel(name).isEmpty());
        QCOMPARE(captionPresetLabel("small"), QString());
    }

    void normalize_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<CaptionPresetMap>("result");
        // The document lists large first, yet default comes first in the result: the order follows
        // the built-in map. The missing compact is not filled in, and the font size 40 replaces
        // the built-in 34.
        QTest::newRow("built-in order, a name left out")
            << QByteArray(R"({"large":{"width":80,"fontSize":40},"default":{"width":90,"fontSize":24}})") << true
            << presets({{"default", {90, 24}}, {"large", {80, 40}}});
        QTest::newRow("only large") << QByteArray(R"({"large":{"fontSize":48,"width":40}})") << true
                                    << presets({{"large", {40, 48}}});
        // An entry must have exactly width and fontSize; an extra member refuses the whole
        // document.
        QTest::newRow("a third member")
            << QByteArray(R"({"large":{"width":80,"fontSize":34,"name":"L"}})") << false << CaptionPresetMap{};
        // One above the 90 that the first row accepts.
        QTest::newRow("width 91") << QByteArray(R"({"large":{"width":91,"fontSize":34}})") << false
                                  << CaptionPresetMap{};
        QTest::newRow("size 15") << QByteArray(R"({"large":{"width":80,"fontSize":15}})") << false
                                 << CaptionPresetMap{};
        // The parser stores 80.0 as a floating-point number, so it is refused although it equals
        // 80.
        QTest::newRow("width written as a double")
            << QByteArray(R"({"large":{"width":80.0,"fontSize":34}})") << false << CaptionPresetMap{};
        // One bad name discards the good default entry too; nothing is accepted in part.
        QTest::newRow("an unknown name beside good ones")
            << QByteArray(R"({"default":{"width":90,"fontSize":24},"small":{"width":50,"fontSize":20}})") << false
            << CaptionPresetMap{};
        QTest::newRow("a missing member") << QByteArray(R"({"large":{"width":80}})") << false << CaptionPresetMap{};
        // An empty object is refused rather than accepted as an empty map.
        QTest::newRow("empty object") << QByteArray("{}") << false << CaptionPresetMap{};
        QTest::newRow("absent") << QByteArray("null") << false << CaptionPresetMap{};
        QTest::newRow("a list") << QByteArray(R"([{"width":80,"fontSize":34}])") << false << CaptionPresetMap{};
    }
    void normalize() {
        QFETCH(QByteArray, document);
        QFETCH(bool, accepted);
        QFETCH(CaptionPresetMap, result);
        const auto normalized = normalizeCaptionPresets(ordered_json::parse(document.toStdString()));
        QCOMPARE(normalized.has_value(), accepted);
        // A refused document leaves the optional empty, so it is dereferenced only for accepted
        // rows.
        if (accepted)
            QCOMPARE(*normalized, result);
    }

    void matching() {
        CaptionStyle style;
        QCOMPARE(matchingCaptionPreset(style, builtInCaptionPresets()), std::optional<QString>("default"));
        style.width = 68;
        QCOMPARE(matchingCaptionPreset(style, builtInCaptionPresets()), std::optional<QString>("compact"));
        // Both numbers must be equal: 68 wide at size 25 is one step from compact and matches
        // nothing.
        style.fontSize = 25;
        QCOMPARE(matchingCaptionPreset(style, builtInCaptionPresets()), std::nullopt);
        // The first in the map's order wins.
        style.fontSize = 24;
        QCOMPARE(matchingCaptionPreset(style, presets({{"large", {68, 24}}, {"compact", {68, 24}}})),
                 std::optional<QString>("large"));
    }

    void settingValues_data() {
        // The expected values depend on the settings made in settingValues(). Options not set
        // there, such as source_size and line_spacing, show their defaults.
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("choice");  // "" for none
        QTest::addColumn<int>("level");       // -1 for none
        QTest::newRow("size") << "size" << "" << 30;
        QTest::newRow("width") << "width" << "" << 68;
        QTest::newRow("background") << "background" << "" << 0;
        QTest::newRow("source size") << "source_size" << "" << 70;
        QTest::newRow("line spacing") << "line_spacing" << "" << 100;
        QTest::newRow("outline opacity") << "outline_opacity" << "" << 40;
        // The test sets 99 and reads back 30, so the value is limited on the way.
        QTest::newRow("box height") << "box_height" << "" << 30;
        // A bottom of 0.085 is 8.5 percent, reported as 9.
        QTest::newRow("position rounds halves up") << "position" << "" << 9;
        QTest::newRow("drag") << "drag" << "" << 9;
        QTest::newRow("text colour") << "text_color" << "yellow" << -1;
        // Width 68 with size 30 equals no built-in preset, so neither a choice nor a level is
        // reported.
        QTest::newRow("preset without a match") << "preset" << "" << -1;
        QTest::newRow("offset is neither") << "offset" << "" << -1;
        // Options use underscores; the camel-case effect name is not accepted in their place.
        QTest::newRow("an effect name is no option") << "outlineOpacity" << "" << -1;
    }
    void settingValues() {
        QFETCH(QString, option);
        QFETCH(QString, choice);
        QFETCH(int, level);
        Settings s;
        AppSettings& settings = *s.settings;
        settings.setCaptionFontSize(30);
        settings.setCaptionWidth(68);
        settings.setCaptionBackground(0);
        settings.setCaptionEffect("outlineOpacity", 40);
        settings.setCaptionEffect("boxHeight", 99);
        settings.setSubtitleBottom(0.085);
        settings.setCaptionTextColor("yellow");
        const CaptionSettingValue value = captionSettingValue(settings, option, builtInCaptionPresets());
        // The table's "" and -1 become empty optionals. Zero cannot stand for "none", because
        // background reports a real level of 0.
        QCOMPARE(value.choice, choice.isEmpty() ? std::nullopt : std::optional<QString>(choice));
        QCOMPARE(value.level, level < 0 ? std::nullopt : std::optional<int>(level));
    }

    void presetChoiceAndSnapshotNames() {
        Settings s;
        QCOMPARE(captionSettingValue(*s.settings, "preset", builtInCaptionPresets()).choice,
                 std::optional<QString>("default"));
        QCOMPARE(captionSnapshotOptions().size(), 14);
        for (const QString& option : captionSnapshotOptions()) {
            const auto value = captionSettingValue(*s.settings, option, builtInCaptionPresets());
            // Comparing the two flags with != requires exactly one of choice and level. This holds
            // for preset because untouched settings match "default".
            QVERIFY2(value.choice.has_value() != value.level.has_value(), qPrintable(option));
        }
    }

    void effectKeysAndVisibility() {
        QCOMPARE(captionEffectKey("outline_opacity"), std::optional<QString>("outlineOpacity"));
        QCOMPARE(captionEffectKey("shadow"), std::optional<QString>("shadow"));
        QCOMPARE(captionEffectKey("box_width"), std::optional<QString>("boxWidth"));
        // The mapping goes one way: a name that is already an effect key is not an option.
        QCOMPARE(captionEffectKey("boxWidth"), std::nullopt);

        CaptionStyle style;
        style.background = 0;
        QVERIFY(!captionEffectVisible(style, "boxWidth"));
        QVERIFY(!captionEffectVisible(style, "boxHeight"));
        QVERIFY(!captionEffectVisible(style, "outlineOpacity"));
        // The outline slider stays visible while its opacity slider is hidden, so the outline can
        // still be raised from that state.
        QVERIFY(captionEffectVisible(style, "outline"));
        QVERIFY(!captionEffectVisible(style, "shadowOpacity"));
        style.background = 1;
        style.outline = 1;
        style.effectShadow = 5;
        // Runs over the whole range table, so an effect added there must also be visible with
        // background, outline and shadow on.
        for (const auto& range : captionEffectRanges())
            QVERIFY(captionEffectVisible(style, QString::fromLatin1(range.name)));
    }

    // A preset goes to the store unclamped and listeners hear one change.
    void applyPreset() {
        Settings s;
        // Attached after loading, so it counts only what applying the preset emits.
        QSignalSpy spy(s.settings.get(), &AppSettings::changed);
        const auto large = builtInCaptionPresets()[2];
        // Guards the index above: reordering the built-in presets fails here rather than testing
        // another preset.
        QCOMPARE(large.first, QStringLiteral("large"));
        s.settings->applyCaptionPreset(large.second);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(s.prefs.getInt("captionWidth"), std::optional<qint64>(80));
        QCOMPARE(s.prefs.getInt("captionFontSize"), std::optional<qint64>(34));
        QCOMPARE(matchingCaptionPreset(CaptionStyle::fromSettings(*s.settings), builtInCaptionPresets()),
                 std::optional<QString>("large"));
    }

    void clipShare_data() {
        // Refused rows still list false, 30 and 2000, because clipShare() expects the off
        // configuration for them.
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("maxSeconds");
        QTest::addColumn<int>("endcardMs");
        QTest::newRow("only enabled") << QByteArray(R"({"enabled":true})") << true << true << 30 << 2000;
        // A null maxSeconds counts as absent and becomes 30, while an endcardMs of 0 is kept as a
        // value. The unknown member x is ignored, unlike an extra member in a preset.
        QTest::newRow("all three, nulls default")
            << QByteArray(R"({"enabled":false,"maxSeconds":null,"endcardMs":0,"x":1})") << true << false << 30 << 0;
        // The lowest maxSeconds and highest endcardMs accepted; 0 and 5001 below are just outside.
        QTest::newRow("one second") << QByteArray(R"({"enabled":true,"maxSeconds":1,"endcardMs":5000})") << true
                                    << true << 1 << 5000;
        QTest::newRow("enabled as text") << QByteArray(R"({"enabled":"true"})") << false << false << 30 << 2000;
        QTest::newRow("no enabled") << QByteArray(R"({"maxSeconds":30})") << false << false << 30 << 2000;
        QTest::newRow("max 0") << QByteArray(R"({"enabled":true,"maxSeconds":0})") << false << false << 30 << 2000;
        QTest::newRow("max 31") << QByteArray(R"({"enabled":true,"maxSeconds":31})") << false << false << 30 << 2000;
        QTest::newRow("endcard 5001") << QByteArray(R"({"enabled":true,"endcardMs":5001})") << false << false << 30
                                      << 2000;
        QTest::newRow("endcard -1") << QByteArray(R"({"enabled":true,"endcardMs":-1})") << false << false << 30
                                    << 2000;
        QTest::newRow("max as a double") << QByteArray(R"({"enabled":true,"maxSeconds":30.0})") << false << false
                                         << 30 << 2000;
        QTest::newRow("section missing") << QByteArray("null") << false << false << 30 << 2000;
    }
    void clipShare() {
        QFETCH(QByteArray, section);
        QFETCH(bool, accepted);
        QFETCH(bool, enabled);
        QFETCH(int, maxSeconds);
        QFETCH(int, endcardMs);
        const ordered_json value = ordered_json::parse(section.toStdString());
        QCOMPARE(ClipShareConfig::parse(value).has_value(), accepted);
        const ClipShareConfig expected{enabled, maxSeconds, endcardMs};
        // parse only reports refusal, while readClipShare turns it into the off configuration and
        // also publishes the result through clipShareConfig().
        QCOMPARE(readClipShare(value), expected);
        QCOMPARE(clipShareConfig().value(), expected);
        // Puts the shared configuration back to off for the tests that follow.
        readClipShare(nullptr);
    }

    void clipShareNotifiesRealChanges() {
        // Starts from off before the spy exists, so a value left by an earlier test cannot alter
        // the count.
        readClipShare(nullptr);
        QSignalSpy spy(&clipShareConfig(), &ClipShareConfigNotifier::changed);
        const ordered_json on = {{"enabled", true}, {"maxSeconds", 12}};
        readClipShare(on);
        // The same section again gives an equal configuration, so no second signal is sent.
        readClipShare(on);
        QCOMPARE(spy.count(), 1);
        // A refused section does not keep the last good value: it switches sharing off, which is a
        // real change and the second signal.
        readClipShare(ordered_json::parse(R"({"enabled":"yes"})"));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(clipShareConfig().value(), ClipShareConfig::off());
        QCOMPARE(qHash(ClipShareConfig{true, 12, 2000}), qHash(ClipShareConfig{true, 12, 2000}));
        QVERIFY(qHash(ClipShareConfig{true, 12, 2000}) != qHash(ClipShareConfig{true, 13, 2000}));
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after it.
OV_TEST_MAIN(TestCaptionPresets)
#include "test_caption_presets.moc"

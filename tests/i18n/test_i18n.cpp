// UI locale choice, text lookup with placeholders, the text table and the
// texts built from values.

#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/i18n/ui_text_table.h"
#include "tests/support/test_main.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>

#include <memory>

using namespace orvelle;

namespace {

// Restores the UI locale a test changed.
struct LocaleScope {
    // The initialiser runs before the constructor's body, so this holds the locale from before the
    // change.
    QString saved = currentUiLocale();
    explicit LocaleScope(const QString& code) { setUiLocale(code, QString()); }
    // QCOMPARE and QVERIFY return early on failure, so the restore sits in a destructor to keep a
    // failing test from leaving its locale to the next one.
    ~LocaleScope() { setUiLocale(saved, QString()); }
};

// Returns the placeholders sorted with duplicates kept, so two texts compare equal when they use
// the same ones equally often in whatever order: "{1}: {0}" matches "{0} / {1}", but "{0}" does
// not match "{0}-{0}".
QStringList placeholdersOf(const QString& text) {
    static const QRegularExpression re(QStringLiteral("\\{\\d+\\}"));
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();)
        found << it.next().captured();
    found.sort();
    return found;
}

// Sets only the two fields most texts depend on; each test adds the others it needs to the
// defaults.
WholeVideoProgress preparer(WholeVideoState state, double fraction) {
    WholeVideoProgress p;
    p.state = state;
    p.fraction = fraction;
    return p;
}

}  // namespace

// The UI locale is shared by the whole process, so a test whose result depends on it first opens a
// LocaleScope. Methods ending in _data supply the rows for the method of the same name.
class TestI18n : public QObject {
    Q_OBJECT

private slots:
    // The fallback counts only when the setting is "auto" or empty; any other setting decides
    // alone, even one that is not supported. Case, "_" against "-", and regions without texts of
    // their own must not matter.
    void normalizesLocales_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("expected");
        // Chinese is the one language here with two targets: the Hant script or a region such as
        // Macau leads to zh-TW, while Hans or a bare "zh" leads to zh-CN.
        QTest::newRow("auto, traditional Hong Kong") << "auto" << "zh-Hant-HK" << "zh-TW";
        QTest::newRow("empty, simplified") << "" << "zh-Hans-CN" << "zh-CN";
        QTest::newRow("auto, Macau") << "auto" << "zh_MO" << "zh-TW";
        QTest::newRow("plain zh") << "zh" << "en" << "zh-CN";
        QTest::newRow("upper case tw") << "ZH_TW" << "en" << "zh-TW";
        QTest::newRow("underscore region") << "pt_BR" << "en" << "pt-BR";
        QTest::newRow("other Portuguese") << "auto" << "pt-PT" << "pt-BR";
        QTest::newRow("British English") << "auto" << "en-GB" << "en";
        QTest::newRow("Canadian French") << "fr-CA" << "de" << "fr";
        QTest::newRow("system Japanese") << "" << "ja_JP" << "ja";
        QTest::newRow("setting wins over system") << "ko" << "de-DE" << "ko";
        QTest::newRow("unknown setting is English, not the fallback") << "sv-SE" << "de" << "en";
        QTest::newRow("unknown system tag") << "auto" << "C" << "en";
        QTest::newRow("nothing at all") << "" << "" << "en";
        QTest::newRow("Arabic region") << "auto" << "ar-EG" << "ar";
    }
    void normalizesLocales() {
        QFETCH(QString, setting);
        QFETCH(QString, fallback);
        QFETCH(QString, expected);
        QCOMPARE(normalizeUiLocale(setting, fallback), expected);
    }

    void setUiLocaleStoresTheChoiceAndTellsListeners() {
        LocaleScope scope(QStringLiteral("en"));
        // The spy is created after the scope, so the switch to English is not among the signals it
        // counts.
        QSignalSpy spy(&UiLocaleNotifier::instance(), &UiLocaleNotifier::changed);
        // The call returns the resolved code, not the setting: "auto" with nl_BE gives nl.
        QCOMPARE(setUiLocale(QStringLiteral("auto"), QStringLiteral("nl_BE")), QStringLiteral("nl"));
        QCOMPARE(currentUiLocale(), QStringLiteral("nl"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(setUiLocale(QStringLiteral("nl"), QStringLiteral("fr")), QStringLiteral("nl"));
        QCOMPARE(spy.count(), 1);  // no change, no notice
    }

    void fillsPlaceholders_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<QString>("expected");
        // The Chinese source text is itself the lookup key, so it has to match the table character
        // for character.
        const QString tabs = QStringLiteral("{0} 个标签页");
        QTest::newRow("pl moves the placeholder") << "pl" << tabs << QVariantList{3} << "Karty: 3";
        QTest::newRow("ko moves the placeholder") << "ko" << tabs << QVariantList{3} << "탭 3개";
        QTest::newRow("zh-CN keeps the source") << "zh-CN" << tabs << QVariantList{3} << "3 个标签页";
        QTest::newRow("caption readout, German") << "de" << "画面宽 {0}%" << QVariantList{30} << "30 % der Bildbreite";
        QTest::newRow("library task, English") << "en" << "提前翻译已停止" << QVariantList{}
                                               << "Advance translation stopped";
        // A text that is not in the table falls back to its source, and its placeholders are still
        // filled.
        QTest::newRow("missing text, English") << "en" << "没有这一行 {0}" << QVariantList{"x"} << "没有这一行 x";
        QTest::newRow("missing text, Arabic") << "ar" << "没有这一行" << QVariantList{} << "没有这一行";
        QTest::newRow("placeholder without value stays") << "en" << "{0} / {1}" << QVariantList{1} << "1 / {1}";
        QTest::newRow("value without placeholder ignored") << "en" << "{0}" << QVariantList{1, 2} << "1";
        QTest::newRow("every occurrence") << "en" << "{0}-{0}" << QVariantList{7} << "7-7";
        // Values are put in one after the other: {0} becomes "{1}", and the second value then
        // replaces that, giving "b". A value that contains a placeholder can therefore be changed
        // by a later one.
        QTest::newRow("in order, on the previous result") << "en" << "{0}" << QVariantList{"{1}", "b"} << "b";
        // Numbers drop needless decimals, so 2.0 shows as 2.
        QTest::newRow("numbers and flags") << "en" << "{0} {1} {2}" << QVariantList{1.5, 2.0, true}
                                            << "1.5 2 true";
    }
    void fillsPlaceholders() {
        QFETCH(QString, locale);
        QFETCH(QString, source);
        QFETCH(QVariantList, values);
        QFETCH(QString, expected);
        LocaleScope scope(locale);
        // The namespace is needed: inside a QObject class a plain tr would find QObject::tr.
        QCOMPARE(orvelle::tr(source, values), expected);
    }

    void oneEntryInEveryLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        // The order must follow uiLocales(), since the two lists are joined by index: English
        // first, then zh-CN.
        const QStringList texts = {"Settings",     "设置",     "設定",      "設定",        "설정",
                                   "Configuración", "Einstellungen", "Paramètres", "Configurações",
                                   "Impostazioni", "الإعدادات", "Ustawienia", "Instellingen"};
        // Without equal sizes the loop would index past the shorter list or leave a locale
        // untested.
        QCOMPARE(uiLocales().size(), texts.size());
        for (qsizetype i = 0; i < texts.size(); ++i)
            QTest::newRow(qPrintable(uiLocales()[i].code)) << uiLocales()[i].code << texts[i];
    }
    void oneEntryInEveryLocale() {
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        LocaleScope scope(locale);
        // Each listed code must be its own normal form; if it resolved to another locale, the text
        // below would be compared in the wrong language.
        QCOMPARE(currentUiLocale(), locale);
        QCOMPARE(UiText::settings(), expected);
    }

    // Every row has a text per locale, zh-CN equal to the source, and keeps
    // the source's placeholders; a hand edit of the generated table would
    // otherwise show a wrong or broken text in one locale only.
    void tableRowsAreWhole() {
        // A lower bound, not the exact count: it catches an empty or cut-off table, for which the
        // loop below would pass without checking enough.
        QVERIFY(i18n_detail::kUiTextRowCount > 250);
        QSet<QString> sources;
        for (std::size_t i = 0; i < i18n_detail::kUiTextRowCount; ++i) {
            const auto& row = i18n_detail::kUiTextRows[i];
            const QString source = QString::fromUtf16(row.source);
            // The source is the lookup key, so a second row with the same source would be
            // ambiguous.
            QVERIFY2(!sources.contains(source), qPrintable(source));
            sources.insert(source);
            // Index 1 is zh-CN, the language of the sources, in the same order as uiLocales().
            QCOMPARE(QString::fromUtf16(row.texts[1]), source);
            for (int l = 0; l < i18n_detail::kUiLocaleCount; ++l) {
                const QString text = QString::fromUtf16(row.texts[l]);
                QVERIFY2(!text.isEmpty(), qPrintable(source + " " + uiLocales()[l].code));
                // Word order may differ between languages, so the sorted lists are compared and
                // not the positions.
                QVERIFY2(placeholdersOf(text) == placeholdersOf(source), qPrintable(text));
            }
        }
    }

    void catalogueTextsAreTranslated() {
        LocaleScope scope(QStringLiteral("ja"));
        QCOMPARE(UiText::menuAbout(), QStringLiteral("Orvelle について"));
        // Two entries share one wording; this keeps the menu item and the settings page from
        // drifting apart.
        QCOMPARE(UiText::subtitleSettings(), UiText::menuSubtitles());
        QCOMPARE(UiText::homeSitesFull(), QStringLiteral("最大 24 件です。追加する前に 1 件削除してください"));
        QVERIFY(UiText::loginPortInUse().contains(QStringLiteral("47823")));
        // Switching again inside the scope is fine, because its destructor restores the locale
        // from before the test and not the one it set.
        setUiLocale(QStringLiteral("en"), QString());
        QCOMPARE(UiText::detectedAs(QStringLiteral("English")),
                 QStringLiteral("Detected as \u2068English\u2069"));
        QCOMPARE(UiText::captionsHiddenHint(),
                 QStringLiteral("Translation is still running.\nTo stop translating, press T to open the "
                                "translation panel and turn off \u201cAI subtitles\u201d"));
    }

    // The index counts from 0 but the text from 1, so index 2 reads as segment 3. A window without
    // a phase has a text of its own.
    void windowStatus_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<std::optional<WindowPhase>>("phase");
        QTest::addColumn<std::optional<QString>>("reason");
        QTest::addColumn<QString>("expected");
        // The optionals are spelled out because QTest requires the type of each value to be
        // exactly that of its column.
        QTest::newRow("waiting") << 0 << std::optional(WindowPhase::waiting) << std::optional<QString>()
                                 << "第 1 段 · 识别中";
        QTest::newRow("no phase") << 2 << std::optional<WindowPhase>() << std::optional<QString>()
                                  << "第 3 段 · 查询中";
        // A reason without a text of its own is shown as it is, in brackets after the text for the
        // failed phase.
        QTest::newRow("other reason") << 1 << std::optional(WindowPhase::failed)
                                      << std::optional<QString>(QStringLiteral("rate_limited"))
                                      << "第 2 段 · 已暂停自动翻译(rate_limited)";
        // This reason wins over the phase: even a ready window reports the missing file.
        QTest::newRow("file missing") << 0 << std::optional(WindowPhase::ready)
                                      << std::optional<QString>(QStringLiteral("local_file_missing"))
                                      << "第 1 段 · 视频文件已被系统清理，请重新选择文件";
    }
    void windowStatus() {
        QFETCH(int, index);
        QFETCH(std::optional<WindowPhase>, phase);
        QFETCH(std::optional<QString>, reason);
        QFETCH(QString, expected);
        LocaleScope scope(QStringLiteral("zh-CN"));
        QCOMPARE(UiText::windowStatus(index, phase, reason), expected);
    }

    void captionStatus() {
        LocaleScope scope(QStringLiteral("en"));
        // A ready window without a reason gives no status at all, which is different from a status
        // with an empty text.
        QVERIFY(!UiText::captionStatus(WindowPhase::ready, std::nullopt));
        QCOMPARE(UiText::captionStatus(WindowPhase::gap, std::nullopt),
                 std::optional(CaptionStatus{false, UiText::statusGap(), true}));
        QCOMPARE(UiText::captionStatus(WindowPhase::failed, std::nullopt),
                 std::optional(CaptionStatus{true, UiText::statusFailed(), false}));
        // A reason that names nothing special leaves the phase to decide.
        QCOMPARE(UiText::captionStatus(std::nullopt, QStringLiteral("rate_limited")),
                 std::optional(CaptionStatus{false, UiText::statusTranslating(), false}));
        // The same phase that gives nothing above gives a status here, because this reason is
        // looked at before the phase.
        QCOMPARE(UiText::captionStatus(WindowPhase::ready, QStringLiteral("maintenance")),
                 std::optional(CaptionStatus{true, QStringLiteral("Maintenance in progress. Please try again later."),
                                             false}));
    }

    void maintenanceTextFollowsChineseOnly_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("chinese");
        // The rows come from uiLocales(), so a locale added later is tested without a change here.
        for (const auto& locale : uiLocales())
            QTest::newRow(qPrintable(locale.code)) << locale.code << locale.code.startsWith(QLatin1String("zh"));
    }
    // The maintenance text exists in Chinese and English only, so German or Arabic users get the
    // English one, and zh-TW gets the same simplified text as zh-CN. Both the whole-video path and
    // the caption path must give it.
    void maintenanceTextFollowsChineseOnly() {
        QFETCH(QString, locale);
        QFETCH(bool, chinese);
        LocaleScope scope(locale);
        WholeVideoProgress stopped = preparer(WholeVideoState::stopped, 0.5);
        stopped.stopReason = QStringLiteral("maintenance");
        const QString expected = chinese ? QStringLiteral("服务正在维护，请稍后重试。")
                                         : QStringLiteral("Maintenance in progress. Please try again later.");
        QCOMPARE(UiText::wholeVideoStopReason(stopped), expected);
        QCOMPARE(UiText::captionStatus(std::nullopt, QStringLiteral("maintenance"))->text, expected);
    }

    // Below 60 the lead is shown in seconds, from there in whole minutes rounded down: 119 / 60
    // gives 1. The qint64 casts match the column type, which QTest compares exactly.
    void leadBy_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("59") << qint64(59) << "领先 59 秒";
        QTest::newRow("60") << qint64(60) << "领先 1 分钟";
        QTest::newRow("119") << qint64(119) << "领先 1 分钟";
        QTest::newRow("120") << qint64(120) << "领先 2 分钟";
    }
    void leadBy() {
        QFETCH(qint64, seconds);
        QFETCH(QString, expected);
        LocaleScope scope(QStringLiteral("zh-CN"));
        QCOMPARE(UiText::leadBy(seconds), expected);
    }

    // Starts from one progress value and changes a field or two at a time, so each check shows
    // what that change does to the notice, the chip or the row text.
    void wholeVideoTexts() {
        LocaleScope scope(QStringLiteral("zh-CN"));
        WholeVideoProgress running = preparer(WholeVideoState::running, 0.5);
        running.doneWindows = 2;
        running.durationSeconds = 125;  // four windows of 30 s and one of 5 s
        QCOMPARE(UiText::wholeVideoNotice(running), QStringLiteral("整片 50% · 已完成 2/5 段"));
        // The second argument adds the count of other videos being translated; left out, as above,
        // that part disappears.
        QCOMPARE(UiText::wholeVideoNotice(running, 2),
                 QStringLiteral("整片 50% · 已完成 2/5 段 · 另有 2 个视频在翻译"));
        QCOMPARE(UiText::wholeVideoChip(running), std::optional<QString>(QStringLiteral("提前翻译 50%")));
        // A pause that has been asked for while a window is in flight replaces the window count
        // with the promise to stop after this one; the percentage stays.
        running.pauseRequested = true;
        running.windowInFlight = true;
        QCOMPARE(UiText::wholeVideoNotice(running), QStringLiteral("整片 50% · 做完这一段后暂停"));
        QCOMPARE(UiText::wholeVideoChip(running), std::optional<QString>(QStringLiteral("正在暂停… 50%")));

        // Percentages are rounded down: 0.426 shows as 42, where 0.427 or even 0.429 would too, so
        // progress is never overstated.
        WholeVideoProgress stopped = preparer(WholeVideoState::stopped, 0.426);
        stopped.stopKind = WholeVideoStop::network;
        QCOMPARE(UiText::wholeVideoStopNotice(stopped), QStringLiteral("网络不稳定，已停止：完成 42%。打开 App 可继续"));
        stopped.gaps = 3;
        // For a stopped video the text comes from the stop kind and the gaps, and the second
        // argument must not appear in it.
        QCOMPARE(UiText::wholeVideoRowText(stopped, QStringLiteral("ignored")),
                 QStringLiteral("整片 42% · 网络不稳定，已停止 · 缺 3 段"));

        WholeVideoProgress done = preparer(WholeVideoState::done, 1);
        // A finished video has no chip; the optional is empty.
        QVERIFY(!UiText::wholeVideoChip(done));
        QCOMPARE(UiText::wholeVideoRowText(done, QString()), UiText::wholeVideoDone());
        // A file whose sound ends early replaces the plain "done" text, with the time cut to whole
        // seconds: 95.9 s is 01:35.
        done.audioUnreadableAfter = 95.9;
        QCOMPARE(UiText::wholeVideoDoneText(done),
                 QStringLiteral("已翻译到 01:35，之后读不出这个文件的音频，可能没下载完整或已损坏"));
    }

    // Minutes have two digits at least, and hours appear only from 3,600,000 ms on, without a
    // leading zero. One millisecond less is still 59:59, so parts of a second are dropped.
    void formatDuration_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("expected");
        QTest::newRow("5:07") << qint64(307'000) << "05:07";
        QTest::newRow("59:59") << qint64(3'599'999) << "59:59";
        QTest::newRow("one hour") << qint64(3'600'000) << "1:00:00";
        QTest::newRow("1:05:07") << qint64(3'907'000) << "1:05:07";
        QTest::newRow("12 hours") << qint64(43'200'000) << "12:00:00";
        QTest::newRow("zero") << qint64(0) << "00:00";
    }
    void formatDuration() {
        QFETCH(qint64, ms);
        QFETCH(QString, expected);
        // Qualified because this slot has the same name and would hide the function.
        QCOMPARE(orvelle::formatDuration(std::chrono::milliseconds(ms)), expected);
    }

    void clockFloorsSeconds() {
        QCOMPARE(UiText::_clock(95.9), QStringLiteral("01:35"));
        // Converting NaN to an integer is undefined in C++, so it has to be caught before the
        // division into minutes and seconds.
        QCOMPARE(UiText::_clock(qQNaN()), QStringLiteral("00:00"));
    }

    // Units step by 1024. Plain bytes have no decimals, larger units have one.
    void formatBytes_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        // The unit is chosen before rounding: 1048575 / 1024 is about 1023.999, which stays in KB
        // and rounds up to 1024.0.
        QTest::newRow("MiB - 1") << qint64(1024 * 1024 - 1) << "1024.0 KB";
        QTest::newRow("1.5 MiB") << qint64(1024 * 1024 * 3 / 2) << "1.5 MB";
        QTest::newRow("1 GiB") << (qint64(1) << 30) << "1.0 GB";
        // TB is the largest unit, so the number grows past 1024 instead of moving on.
        QTest::newRow("2048 TiB stays TB") << (qint64(2048) << 40) << "2048.0 TB";
    }
    void formatBytes() {
        QFETCH(qint64, bytes);
        QFETCH(QString, expected);
        QCOMPARE(orvelle::formatBytes(bytes), expected);
    }

    void faqUrlFollowsLocale() {
        // The trailing slash is deliberate: the addresses below must still have a single slash
        // after the host.
        setProductSiteOrigin(QStringLiteral("https://site.example/"));
        {
            // Each block ends its scope before the next begins, so the two locales are tried
            // independently.
            LocaleScope scope(QStringLiteral("en"));
            QCOMPARE(faqUrl(), QStringLiteral("https://site.example/#faqTitle"));
        }
        {
            LocaleScope scope(QStringLiteral("zh-CN"));
            // The path uses the locale code in lower case, while English has no path of its own.
            QCOMPARE(faqUrl(), QStringLiteral("https://site.example/zh-cn/#faqTitle"));
        }
        // The origin is process-wide like the locale, but no scope object restores it, so it is
        // cleared by hand.
        setProductSiteOrigin(QString());
    }

    void qmlReadsTexts() {
        LocaleScope scope(QStringLiteral("pl"));
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine);
        // The binding reads UiLocale.locale besides calling tr. QML re-evaluates a binding when a
        // property it read changes, and the call's own text would not be tracked without such a
        // read.
        component.setData("import QtQml\nimport Orvelle\n"
                          "QtObject { property string text: UiLocale.locale + ' ' + UiLocale.tr('{0} 个标签页', [3]) }",
                          QUrl());
        // The caller owns what create() returns. Declared last, the object is destroyed before the
        // component and the engine it depends on.
        std::unique_ptr<QObject> object(component.create());
        QVERIFY2(object, qPrintable(component.errorString()));
        QCOMPARE(object->property("text").toString(), QStringLiteral("pl Karty: 3"));
        setUiLocale(QStringLiteral("ko"), QString());
        // No event loop runs after the switch, so the change signal must have updated the binding
        // directly.
        QCOMPARE(object->property("text").toString(), QStringLiteral("ko 탭 3개"));
    }
};

OV_TEST_GUI_MAIN(TestI18n)
#include "test_i18n.moc"

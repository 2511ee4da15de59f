// The language tables and the rules that map locale tags onto them.

#include "app/core/i18n/languages.h"
#include "tests/support/test_main.h"

using namespace orvelle;

// Pins the contents of the language tables and checks the functions that turn locale tags into
// their codes. Most tests come in pairs: Qt Test runs the function ending in _data first, then
// calls its partner once for each row. A result that may be absent is compared through
// value_or("-"), so "-" in a row means that no value came back. The table sizes and positions are
// fixed here, so adding or moving a language means changing these numbers too. The tests share no
// state.
class TestLanguages : public QObject {
    Q_OBJECT
private slots:
    void tables() {
        QCOMPARE(targetLanguages().size(), 75);
        QCOMPARE(targetLanguages().first().code, QStringLiteral("zh"));
        QCOMPARE(targetLanguages().last().code, QStringLiteral("yue"));
        QCOMPARE(targetLanguages().last().name, QStringLiteral("粵語"));
        // One fewer than the targets: zh-hant, second in the target table, is not a source
        // language.
        QCOMPARE(sourceLanguages().size(), 74);
        QVERIFY(!isSourceLanguage("zh-hant"));
        QStringList codes;
        for (const LanguageEntry& e : targetLanguages())
            codes << e.code;
        // removeDuplicates returns how many entries it removed, so 0 proves the codes unique and
        // leaves the list intact for the position checks below.
        QCOMPARE(codes.removeDuplicates(), 0);
        QCOMPARE(codes.mid(0, 10),
                 (QStringList{"zh", "zh-hant", "en", "ja", "ko", "es", "fr", "de", "pt", "ru"}));
        QCOMPARE(codes.indexOf("jw"), 56);
    }

    void labels() {
        // The same code gets two names: a target has to say which script is written, while a
        // source zh covers Chinese without naming one.
        QCOMPARE(languageLabel("zh"), QStringLiteral("简体中文"));
        QCOMPARE(sourceLanguageLabel("zh"), QStringLiteral("中文"));
        QCOMPARE(sourceLanguageLabel("zh-hant"), QStringLiteral("繁體中文"));
        QCOMPARE(languageLabel("de"), QStringLiteral("Deutsch"));
        // A code in no table is returned as its own label, not as an empty string.
        QCOMPARE(languageLabel("xx"), QStringLiteral("xx"));
        QCOMPARE(sourceLanguageLabel("xx"), QStringLiteral("xx"));
    }

    void baseAndScript_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("base");    // "-" for nothing
        QTest::addColumn<QString>("script");  // "-" for nothing
        QTest::newRow("zh-Hant-TW") << "zh-Hant-TW"
                                    << "zh"
                                    << "Hant";
        // With no script in the tag the region decides, and TW gives Hant. An underscore separates
        // as well as a hyphen.
        QTest::newRow("zh_TW") << "zh_TW"
                               << "zh"
                               << "Hant";
        // A script in the tag wins over the region: HK alone leads to zh-hant in the choices test
        // below.
        QTest::newRow("zh-Hans-HK") << "zh-Hans-HK"
                                    << "zh"
                                    << "Hans";
        QTest::newRow("zh") << "zh"
                            << "zh"
                            << "Hans";
        // Spaces and case are ignored; a language other than Chinese has no script here.
        QTest::newRow(" EN-gb ") << " EN-gb "
                                 << "en"
                                 << "-";
        QTest::newRow("auto") << "AUTO"
                              << "-"
                              << "-";
        QTest::newRow("empty") << ""
                               << "-"
                               << "-";
        QTest::newRow("leading separator") << "-x"
                                           << "-"
                                           << "-";
    }
    void baseAndScript() {
        QFETCH(QString, tag);
        QFETCH(QString, base);
        QFETCH(QString, script);
        QCOMPARE(baseLanguageOf(tag).value_or("-"), base);
        QCOMPARE(chineseScriptOf(tag).value_or("-"), script);
    }

    void samePair_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        // Both sides reduce to base zh with script Hant, so they match although the text differs.
        QTest::newRow("zh-Hant / zh-TW") << "zh-Hant"
                                         << "zh-TW" << true;
        QTest::newRow("zh / zh-hant") << "zh"
                                      << "zh-hant" << false;
        // An undetermined language equals nothing, not even itself.
        QTest::newRow("auto / auto") << "auto"
                                     << "auto" << false;
        QTest::newRow("en-GB / en") << "en-GB"
                                    << "en" << true;
        QTest::newRow("en / empty") << "en"
                                    << "" << false;
    }
    void samePair() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(sameLanguagePair(a, b), same);
    }

    void initialTarget_data() {
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QString>("code");
        QTest::newRow("zh-Hant-TW") << QStringList{"zh-Hant-TW"} << "zh-hant";
        QTest::newRow("zh-TW") << QStringList{"zh-TW"} << "zh-hant";
        QTest::newRow("zh-CN") << QStringList{"zh-CN"} << "zh";
        QTest::newRow("zh") << QStringList{"zh"} << "zh";
        // Norwegian Bokmål is mapped to the table's code no, as fil is to tl in the next row.
        QTest::newRow("nb-NO") << QStringList{"nb-NO"} << "no";
        QTest::newRow("fil-PH") << QStringList{"fil-PH"} << "tl";
        // A tag that maps to no table entry is passed over and the next one is tried; en is used
        // only when the list runs out.
        QTest::newRow("unknown then de-DE") << QStringList{"qq-ZZ", "de-DE"} << "de";
        QTest::newRow("nothing usable") << QStringList{"auto", ""} << "en";
        QTest::newRow("none") << QStringList{} << "en";
    }
    void initialTarget() {
        QFETCH(QStringList, tags);
        QFETCH(QString, code);
        QCOMPARE(initialTargetLanguage(tags), code);
    }

    void choices_data() {
        QTest::addColumn<QStringList>("tags");
        QTest::addColumn<QStringList>("codes");
        QTest::newRow("en-US") << QStringList{"en-US"} << QStringList{"en", "es"};
        QTest::newRow("hi-IN") << QStringList{"hi-IN"} << QStringList{"hi", "bn", "ta"};
        QTest::newRow("de-DE, fr-FR") << QStringList{"de-DE", "fr-FR"} << QStringList{"de", "fr", "en"};
        // The region adds a language of its own: MA brings in ar after the tag's fr.
        QTest::newRow("fr-MA") << QStringList{"fr-MA"} << QStringList{"fr", "ar", "en"};
        QTest::newRow("zh-HK") << QStringList{"zh-HK"} << QStringList{"zh-hant", "en"};
        QTest::newRow("none") << QStringList{} << QStringList{"en"};
    }
    void choices() {
        QFETCH(QStringList, tags);
        QFETCH(QStringList, codes);
        QCOMPARE(targetLanguageChoices(tags), codes);
    }

    void majority_data() {
        QTest::addColumn<QStringList>("detected");
        QTest::addColumn<QString>("code");  // "-" for nothing
        QTest::newRow("en en ja") << QStringList{"en", "en", "ja"} << "en";
        // One of two is a tie, not a majority.
        QTest::newRow("en ja") << QStringList{"en", "ja"} << "-";
        // auto and empty entries are not counted as votes, so en has one of one.
        QTest::newRow("en auto empty") << QStringList{"en", "auto", ""} << "en";
        // jv is counted under the table's code jw, which wins with two of three.
        QTest::newRow("jv jv en") << QStringList{"jv", "jv", "en"} << "jw";
        QTest::newRow("regional tags") << QStringList{"pt-BR", "pt-PT", "es"} << "pt";
        // qq has two votes of three but is not a source language, so the answer is nothing; the
        // win does not pass to en.
        QTest::newRow("not a source language") << QStringList{"qq", "qq", "en"} << "-";
        QTest::newRow("empty") << QStringList{} << "-";
    }
    void majority() {
        QFETCH(QStringList, detected);
        QFETCH(QString, code);
        QCOMPARE(majorityLanguage(detected).value_or("-"), code);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this .cpp and not in a
// header.
OV_TEST_MAIN(TestLanguages)
#include "test_languages.moc"

// The contact-support mail link and the settings page's row texts: pure
// functions of their inputs and the UI locale.

#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/shell/contact_support.h"
#include "app/shell/desktop_about.h"
#include "app/shell/settings_page.h"
#include "tests/support/test_main.h"

#include <QTest>

#include <optional>

using namespace orvelle;

// Compares user-visible strings, character for character, with expected values for chosen locales
// and edge-case inputs. Most slots come in pairs: Qt Test calls the _data function to build a
// table, then runs the slot of the same name once per row, and QFETCH reads the columns back by
// name. The UI locale is shared state that outlives a slot, so tests that depend on a particular
// language set it first and cleanup() puts English back. The metatype declarations let the topic
// and the optional e-mail travel through those tables as columns.
Q_DECLARE_METATYPE(orvelle::SupportTopic)
Q_DECLARE_METATYPE(std::optional<QString>)

class TestSettingsTexts : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this after every test function and every data row. Without it the zh-CN set in
    // topicsInOrder() would still be active in appearance(), which expects English lines and sets
    // no locale itself.
    void cleanup() { setUiLocale(QStringLiteral("en"), QString()); }

    // Values are streamed in the order the columns were added and must have the column's type. The
    // expected query is the full percent-encoded text, so changing any wording, line break or
    // separator in a translated mail body means updating its row here.
    void supportMailUrl_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<SupportTopic>("topic");
        QTest::addColumn<QString>("deviceId");
        QTest::addColumn<std::optional<QString>>("email");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("query");
        // Covers two normalisations: the spaces around the address are dropped and its @ becomes
        // %40, and the twelve-character device id a1b2c3d4e5f6 is cut to its first eight,
        // a1b2c3d4.
        QTest::newRow("zhTW signed in, long device") << QStringLiteral("zh-TW") << SupportTopic::quality << QStringLiteral("a1b2c3d4e5f6") << std::optional<QString>(QStringLiteral("  amy@example.com ")) << true
            << QStringLiteral(
            "?subject=Orvelle%EF%BC%9A%E7%BF%BB%E8%AD%AF%E5%95%8F%E9%A1%8C&body=%E8%AB%8B%E5%AF%AB%E4%B8%8B%E5%BD"
            "%B1%E7%89%87%E7%B6%B2%E5%9D%80%E3%80%81%E5%A4%A7%E6%A6%82%E6%99%82%E9%96%93%E9%BB%9E%EF%BC%8C%E4%BB%"
            "A5%E5%8F%8A%E5%93%AA%E8%A3%A1%E4%B8%8D%E5%B0%8D%EF%BC%9A%0D%0A%0D%0A%0D%0A%0D%0A---%0D%0A%E4%BB%A5%E"
            "4%B8%8B%E8%B3%87%E8%A8%8A%E5%B9%AB%E6%88%91%E5%80%91%E6%8E%92%E6%9F%A5%EF%BC%8C%E8%AB%8B%E4%BF%9D%E7"
            "%95%99%0D%0AOrvelle%201.4.2%20%C2%B7%20linux%20Debian%2012%20(kernel%206.1.0)%0D%0A%E5%B8%B3%E8%99%9"
            "F%EF%BC%9Aamy%40example.com%0D%0A%E8%A3%9D%E7%BD%AE%EF%BC%9Aa1b2c3d4");
        // Here the body ends with the signed-out account line; there is no device line for the
        // seven-character id, one short of the eight that the other rows show.
        QTest::newRow("ja signed out, 7-character device") << QStringLiteral("ja") << SupportTopic::captions << QStringLiteral("abcdefg") << std::optional<QString>() << false
            << QStringLiteral(
            "?subject=Orvelle%EF%BC%9A%E5%AD%97%E5%B9%95%E3%81%8C%E8%A1%A8%E7%A4%BA%E3%81%95%E3%82%8C%E3%81%AA%E3"
            "%81%84&body=%E5%8B%95%E7%94%BB%E3%81%AEURL%E3%81%A8%E3%80%81%E3%81%A9%E3%81%86%E8%A1%A8%E7%A4%BA%E3%"
            "81%95%E3%82%8C%E3%81%A6%E3%81%84%E3%82%8B%E3%81%8B%E3%82%92%E6%9B%B8%E3%81%84%E3%81%A6%E3%81%8F%E3%8"
            "1%A0%E3%81%95%E3%81%84%EF%BC%9A%0D%0A%0D%0A%0D%0A%0D%0A---%0D%0A%E4%BB%A5%E4%B8%8B%E3%81%AE%E6%83%85"
            "%E5%A0%B1%E3%81%AF%E8%AA%BF%E6%9F%BB%E3%81%AB%E5%BD%B9%E7%AB%8B%E3%81%A1%E3%81%BE%E3%81%99%E3%80%82%"
            "E6%B6%88%E3%81%95%E3%81%9A%E3%81%AB%E6%AE%8B%E3%81%97%E3%81%A6%E3%81%8F%E3%81%A0%E3%81%95%E3%81%84%0"
            "D%0AOrvelle%201.4.2%20%C2%B7%20linux%20Debian%2012%20(kernel%206.1.0)%0D%0A%E3%82%A2%E3%82%AB%E3%82%"
            "A6%E3%83%B3%E3%83%88%EF%BC%9A%E6%9C%AA%E3%83%AD%E3%82%B0%E3%82%A4%E3%83%B3");
        // With no address but signedIn true, the account line falls back to the words "Signed in",
        // and the device line still follows it.
        QTest::newRow("en signed in without e-mail") << QStringLiteral("en") << SupportTopic::account << QStringLiteral("a1b2c3d4e5f6") << std::optional<QString>() << true
            << QStringLiteral(
            "?subject=Orvelle%3A%20Sign-in%20and%20account&body=Please%20write%20how%20you%20sign%20in%20(Apple%2"
            "C%20Google%20or%20e-mail)%20and%20your%20question%3A%0D%0A%0D%0A%0D%0A%0D%0A---%0D%0AThe%20details%2"
            "0below%20help%20us%20look%20into%20it%3B%20please%20keep%20them%0D%0AOrvelle%201.4.2%20%C2%B7%20linu"
            "x%20Debian%2012%20(kernel%206.1.0)%0D%0AAccount%3A%20Signed%20in%0D%0ADevice%3A%20a1b2c3d4");
        // An address of spaces only counts as missing once trimmed, so this row expects the
        // localised "signed in" wording rather than an empty account value.
        QTest::newRow("ko blank e-mail") << QStringLiteral("ko") << SupportTopic::other << QStringLiteral("0123456789ab") << std::optional<QString>(QStringLiteral("   ")) << true
            << QStringLiteral(
            "?subject=Orvelle%3A%20%EA%B8%B0%ED%83%80&body=%EB%AC%B8%EC%9D%98%20%EB%98%90%EB%8A%94%20%EC%A0%9C%EC"
            "%95%88%EC%9D%84%20%EC%A0%81%EC%96%B4%20%EC%A3%BC%EC%84%B8%EC%9A%94%3A%0D%0A%0D%0A%0D%0A%0D%0A---%0D%"
            "0A%EC%95%84%EB%9E%98%20%EC%A0%95%EB%B3%B4%EB%8A%94%20%EB%AC%B8%EC%A0%9C%20%ED%99%95%EC%9D%B8%EC%97%9"
            "0%20%EB%8F%84%EC%9B%80%EC%9D%B4%20%EB%90%98%EB%8B%88%20%EC%A7%80%EC%9A%B0%EC%A7%80%20%EB%A7%90%EC%95"
            "%84%20%EC%A3%BC%EC%84%B8%EC%9A%94%0D%0AOrvelle%201.4.2%20%C2%B7%20linux%20Debian%2012%20(kernel%206."
            "1.0)%0D%0A%EA%B3%84%EC%A0%95%3A%20%EB%A1%9C%EA%B7%B8%EC%9D%B8%EB%90%A8%0D%0A%EA%B8%B0%EA%B8%B0%3A%20"
            "01234567");
    }

    // The member function has the same name as the function under test and hides it inside the
    // class, so the call needs the orvelle:: qualifier.
    void supportMailUrl() {
        QFETCH(QString, locale);
        QFETCH(SupportTopic, topic);
        QFETCH(QString, deviceId);
        QFETCH(std::optional<QString>, email);
        QFETCH(bool, signedIn);
        QFETCH(QString, query);
        // setUiLocale returns the locale that took effect. Checking it first makes an unaccepted
        // locale fail here, not as a confusing mismatch in the long URL.
        QCOMPARE(setUiLocale(locale, QString()), locale);
        const QString url = orvelle::supportMailUrl(topic, deviceId, email, signedIn, QStringLiteral("1.4.2"),
                                                    QStringLiteral("Debian 12 (kernel 6.1.0)"));
        // The address comes from supportAddress(), so the table fixes only the part from the
        // question mark onwards.
        QCOMPARE(url.toUtf8(), (QStringLiteral("mailto:") + supportAddress() + query).toUtf8());
    }

    // Letters, digits and -_.!~*'() pass through unchanged; everything else becomes the
    // percent-encoded bytes of its UTF-8 form. A space gives %20, not a plus sign, and U+00E9
    // takes two bytes, hence %C3%A9.
    void uriComponentKeepsOnlyTheUnreserved() {
        QCOMPARE(encodeUriComponent(QStringLiteral("aZ09-_.!~*'() &=?/:#%+@\r\n\u00E9")),
                 QStringLiteral("aZ09-_.!~*'()%20%26%3D%3F%2F%3A%23%25%2B%40%0D%0A%C3%A9"));
    }

    void topicsInOrder() {
        QStringList wires;
        for (SupportTopic topic : supportTopics())
            wires << supportTopicWire(topic);
        // Both the wire names and their order are fixed here, so adding or reordering a topic
        // breaks this comparison.
        QCOMPARE(wires, (QStringList{"captions", "quality", "account", "other"}));
        QCOMPARE(supportTopicFromWire(QStringLiteral("account")), std::optional(SupportTopic::account));
        // An unknown wire name yields an empty optional instead of falling back to "other".
        QCOMPARE(supportTopicFromWire(QStringLiteral("nothing")), std::nullopt);
        setUiLocale(QStringLiteral("zh-CN"), QString());
        QCOMPARE(supportTopicLabel(SupportTopic::quality), QStringLiteral("翻译不准或不同步"));
    }

    void rowTexts_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("line");
        // An empty setting means the system language is followed, so the line joins that phrase
        // with the name of the locale in effect. An explicit choice, as in the next row, shows the
        // language's own name alone.
        QTest::newRow("follows the system, English") << QString() << "en" << "Follow system \u00B7 English";
        QTest::newRow("chosen Japanese") << "ja" << "ja" << "日本語";
    }

    void rowTexts() {
        QFETCH(QString, setting);
        QFETCH(QString, locale);
        QFETCH(QString, line);
        setUiLocale(locale, QString());
        QCOMPARE(SettingsPage::uiLanguageLineOf(setting, locale), line);
    }

    void appearance_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("checked");
        // A value that was never stored and an unrecognised one such as "sepia" both resolve to
        // dark, in the line as well as in the checked row.
        QTest::newRow("never set") << QString() << "Dark" << "dark";
        QTest::newRow("dark") << "dark" << "Dark" << "dark";
        QTest::newRow("light") << "light" << "Light" << "light";
        QTest::newRow("system") << "system" << "Follow system" << "system";
        QTest::newRow("unknown") << "sepia" << "Dark" << "dark";
    }

    void appearance() {
        QFETCH(QString, stored);
        QFETCH(QString, line);
        QFETCH(QString, checked);
        QCOMPARE(SettingsPage::appearanceLineOf(stored), line);
        QStringList values, marked;
        for (const QVariant& row : SettingsPage::appearanceRows(stored)) {
            const QVariantMap map = row.toMap();
            values << map.value(QStringLiteral("value")).toString();
            if (map.value(QStringLiteral("checked")).toBool())
                marked << map.value(QStringLiteral("value")).toString();
        }
        // Rows keep this order whatever is stored. Collecting the checked values in a list also
        // proves that exactly one row is marked: none or two would change its length.
        QCOMPARE(values, (QStringList{"dark", "light", "system"}));
        QCOMPARE(marked, QStringList{checked});
    }

    void uiLanguageSheetChecksTheStoredValue() {
        for (const QString& stored : {QString(), QStringLiteral("pt-BR")}) {
            const QVariantList rows = SettingsPage::uiLanguageRows(stored);
            // One follow-system row plus thirteen languages, so adding a language means raising
            // this count.
            QCOMPARE(rows.size(), 14);
            QCOMPARE(rows.first().toMap().value(QStringLiteral("label")).toString(), UiText::followSystem());
            QCOMPARE(rows.at(1).toMap().value(QStringLiteral("value")).toString(), QStringLiteral("en"));
            QStringList marked;
            for (const QVariant& row : rows) {
                if (row.toMap().value(QStringLiteral("checked")).toBool())
                    marked << row.toMap().value(QStringLiteral("value")).toString();
            }
            // For the empty setting this expects a list holding one empty string, which differs
            // from an empty list: a row with an empty value must be checked, not none at all.
            QCOMPARE(marked, QStringList{stored});
        }
    }

    void accountInitial_data() {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("initial");
        QTest::newRow("none") << QString() << "?";
        QTest::newRow("latin") << "amy@example.com" << "A";
        // The letter e followed by U+0301 is two code units but one visible character. The initial
        // must keep both and upper-case the letter; taking just the first unit would lose the
        // accent.
        QTest::newRow("combining mark") << "e\u0301va@example.com" << "E\u0301";
        QTest::newRow("ideograph") << "张伟@example.com" << "张";
    }

    void accountInitial() {
        QFETCH(QString, email);
        QFETCH(QString, initial);
        QCOMPARE(SettingsPage::initialOf(email), initial);
    }

    void versionLine() {
        QCOMPARE(DesktopAbout::versionLineOf(QStringLiteral("1.4.2"), QStringLiteral("57")),
                 QStringLiteral("Orvelle 1.4.2 (57) \u00B7 website"));
        // With neither version nor build the result is an empty string, without the product name
        // or the "website" suffix.
        QCOMPARE(DesktopAbout::versionLineOf(QString(), QString()), QString());
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its generated moc code has to be included here,
// after the full class definition.
OV_TEST_MAIN(TestSettingsTexts)
#include "test_settings_texts.moc"

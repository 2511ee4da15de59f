// Where a window's media came from: canonical page addresses, cleaned titles,
// site domains and window sources.

#include "app/core/base/value_errors.h"
#include "ov_protocol/window_source.h"
#include "tests/support/test_main.h"

#include <QSet>

using namespace orvelle;

Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
const std::optional<QString> none;
// QCOMPARE wants the same type on both sides, so expected texts are wrapped as optionals here
// instead of being passed as bare strings.
std::optional<QString> some(const QString& text) { return text; }
}  // namespace

// The first slots check the three cleaning functions alone, mostly by table. The later ones check
// WindowSource, whose forPage gives back addresses and titles in the same cleaned form and decides
// by host name which of its parts are kept.
class TestWindowSource : public QObject {
    Q_OBJECT
private slots:
    void pageUrls_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<std::optional<QString>>("expected");
        // The lambda's parameter types convert the literals, so each row streams exactly a QString
        // and an optional QString, as the columns demand.
        const auto row = [](const char* name, const QString& in, std::optional<QString> out) {
            QTest::newRow(name) << in << out;
        };
        // Several rules meet in this row: scheme and host go to lower case, user info is dropped,
        // 443 is dropped as the https default, the token pair is removed, and the fragment t=30
        // goes because it holds an equals sign.
        row("full cleaning",
            "HTTPS://user:pw@WWW.Example.CO.UK:443/watch?v=abc&token=xyz#t=30",
            some("https://www.example.co.uk/watch?v=abc"));
        row("empty path", "http://example.com", some("http://example.com/"));
        // The port is compared as a number: 080 is 80, the http default, so it disappears. 00081
        // below is no default and stays as 81.
        row("default port with zero", "http://example.com:080/a", some("http://example.com/a"));
        row("other port kept", "http://example.com:8080/a", some("http://example.com:8080/a"));
        row("leading zeros removed", "https://example.com:00081/a", some("https://example.com:81/a"));
        row("port 0 keeps one digit", "https://example.com:000/a", some("https://example.com:0/a"));
        // 99999 is above 65535, the highest port, and the whole address is refused; the port is
        // not simply dropped as an empty one is.
        row("port too large", "http://example.com:99999/", none);
        row("six digits", "http://example.com:123456/", none);
        row("empty port dropped", "http://example.com:/a", some("http://example.com/a"));
        row("port with letters", "http://example.com:8a/", none);
        // 80 is the default of http only, so under https it has to stay or the address would name
        // another port.
        row("https port 80 kept", "https://example.com:80/", some("https://example.com:80/"));
        // With nothing to remove, the query is passed on as written, including the empty piece
        // between the two ampersands and the f without a value.
        row("plain query kept exactly", "https://example.com/a?b=1&&c=d+e&f",
            some("https://example.com/a?b=1&&c=d+e&f"));
        row("empty query kept", "https://example.com/a?", some("https://example.com/a?"));
        // Removing a pair means the query is rebuilt from its decoded pairs: %20 turns into +, the
        // hex digits become upper case, and flag gains an equals sign. Compare the untouched query
        // above.
        row("re-encoded after removal",
            "https://example.com/s?q=a%20b&name=%c3%a9&apikey=1&flag",
            some("https://example.com/s?q=a+b&name=%C3%A9&flag="));
        row("all removed", "https://example.com/s?access_token=1&Signature=2",
            some("https://example.com/s"));
        // The first four names are removed. The last two stay although uuid contains uid and side
        // contains sid; the next row shows that those two short names count only as whole names.
        row("sensitive names", "https://example.com/?sessionid=1&zipcode=2&passport=3&statement=4&uuid=5&side=6",
            some("https://example.com/?uuid=5&side=6"));
        row("sid and uid whole names only", "https://example.com/?sid=1&uid=2&sidebar=3",
            some("https://example.com/?sidebar=3"));
        // %6B is the letter k, so the name reads token once decoded. Names have to be decoded
        // before they are compared, or this pair would stay.
        row("encoded sensitive name", "https://example.com/?to%6Ben=1&a=2",
            some("https://example.com/?a=2"));
        // A quote is encoded even when no pair is removed, so a kept query can still differ from
        // its input in this one way.
        row("quote in query", "https://example.com/?a='b'", some("https://example.com/?a=%27b%27"));
        // The byte FF never occurs in UTF-8. The address is refused whether or not a pair would
        // also have been removed.
        row("malformed UTF-8 in query", "https://example.com/?a=%FF", none);
        row("malformed UTF-8 with sensitive name", "https://example.com/?a=%FF&token=1", none);
        row("lone percent stays literal", "https://example.com/?a=100%&b=2", some("https://example.com/?a=100%&b=2"));
        // A fragment survives when it looks like a route, starting with / or !/. An equals sign
        // anywhere in it makes it go, as the third of these rows shows.
        row("route fragment kept", "https://example.com/#/watch/5", some("https://example.com/#/watch/5"));
        row("bang route kept", "https://example.com/#!/watch/5", some("https://example.com/#!/watch/5"));
        row("fragment with = dropped", "https://example.com/#/watch?x=1", some("https://example.com/"));
        // Dot segments are refused, not resolved, so this does not turn into /b. %2E is a dot too,
        // which is why the encoded and mixed spellings fail as well, while three dots are an
        // ordinary name.
        row("dot segment", "https://example.com/a/../b", none);
        row("single dot", "https://example.com/./b", none);
        row("encoded dot", "https://example.com/%2E/b", none);
        row("mixed encoded dots", "https://example.com/a/.%2e/b", none);
        row("three dots fine", "https://example.com/.../b", some("https://example.com/.../b"));
        row("localhost", "https://localhost/", none);
        row("IPv4", "https://192.168.1.2/", none);
        row("IPv6", "https://[::1]/", none);
        row("bare public suffix", "https://co.uk/", none);
        row("punycode", "https://xn--80ak6aa92e.com/", none);
        row("punycode subdomain", "https://xn--d1a.example.com/", none);
        row("reserved top label", "https://printer.local/", none);
        row("ftp", "ftp://example.com/", none);
        row("no scheme", "example.com/a", none);
        row("space", "https://example.com/a b", none);
        // The C++ literal holds one backslash. Some URL parsers read it as a slash and others do
        // not, so the two would disagree about which host is meant.
        row("backslash", "https://example.com\\@evil.com/", none);
        row("percent in host", "https://exa%6Dple.com/", none);
        // The last @ ends the user info, so the password is b@c and the host example.com.
        row("user info with @ in password", "https://a:b@c@example.com/x", some("https://example.com/x"));
        // Each character becomes its UTF-8 bytes, written with upper-case hex digits: three bytes
        // per character here.
        row("Chinese path", QStringLiteral("https://example.com/视频/1"),
            some("https://example.com/%E8%A7%86%E9%A2%91/1"));
        row("non-ASCII host", QStringLiteral("https://例子.com/"), none);
        // A lone surrogate has no UTF-8 form and so cannot be percent-encoded.
        row("unpaired surrogate", QStringLiteral("https://example.com/") + QChar(0xD800), none);
        row("trailing newline", "https://example.com/\n", none);
    }
    void pageUrls() {
        QFETCH(QString, input);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(webPageUrlOf(input), expected);
    }

    // Two limits are at work: 8192 units for the input and 512 characters for the result. A query
    // of 600 letters only costs the address its query and fragment, while one of 8200 letters on
    // the same page gives nothing at all.
    void pageUrlLengths() {
        QVERIFY(!webPageUrlOf(std::nullopt));
        // Too long as a whole: query and fragment go, the page stays.
        const QString base = QStringLiteral("https://example.com/watch");
        const QString longQuery = QStringLiteral("?q=") + QString(600, QLatin1Char('a'));
        QCOMPARE(webPageUrlOf(base + longQuery + QStringLiteral("#/r")), some(base));
        // Exactly 512 characters is still fine.
        const QString exact = base + QStringLiteral("?q=") + QString(512 - base.size() - 3, QLatin1Char('b'));
        // The base has 25 characters and ?q= has 3, so 484 letters fill it up to 512. The check
        // guards the arithmetic above, without which the next line might not test the limit.
        QCOMPARE(exact.size(), 512);
        QCOMPARE(webPageUrlOf(exact), some(exact));
        // A path alone over 512 gives none.
        QVERIFY(!webPageUrlOf(QStringLiteral("https://example.com/") + QString(600, QLatin1Char('p'))));
        // Input over 8192 units is refused before anything else.
        QVERIFY(!webPageUrlOf(base + QStringLiteral("?q=") + QString(8200, QLatin1Char('c'))));
    }

    void titles_data() {
        QTest::addColumn<std::optional<QString>>("input");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("absent") << none << none;
        QTest::newRow("collapsed") << some("  Hello\n\tWorld  ") << some("Hello World");
        QTest::newRow("only spaces") << some("   ") << none;
        QTest::newRow("controls become spaces") << some(QStringLiteral("a\u0000b\u0085c\u2028d")) << some("a b c d");
        // U+FEFF is a format character and not a space by its Unicode category, so a check for
        // spaces alone would leave it in the title.
        QTest::newRow("unicode spaces") << some(QStringLiteral("a\u00A0\u3000\uFEFF b\u2009c")) << some("a b c");
        QTest::newRow("150 characters") << some(QString(150, QLatin1Char('x'))) << some(QString(100, QLatin1Char('x')));
        // The first 100 characters are 99 letters and a space. Trimming has to happen after the
        // cut as well, which leaves 99.
        QTest::newRow("cut then trimmed") << some(QString(99, QLatin1Char('x')) + QStringLiteral(" yz"))
                                          << some(QString(99, QLatin1Char('x')));
        // Each of these characters takes two UTF-16 units. Cutting at 100 units would leave 50 of
        // them; the limit counts code points, so 100 remain, in 200 units.
        QTest::newRow("code points not units")
            << some(QString::fromUcs4(std::u32string(120, U'\U0001F600').data(), 120))
            << some(QString::fromUcs4(std::u32string(100, U'\U0001F600').data(), 100));
        QTest::newRow("unpaired surrogate") << some(QStringLiteral("a") + QChar(0xDC00)) << none;
        // One unit past the longest accepted input gives no title, whereas 4096 units are merely
        // cut to 100.
        QTest::newRow("too long") << some(QString(4097, QLatin1Char('x'))) << none;
        QTest::newRow("longest accepted") << some(QString(4096, QLatin1Char('x'))) << some(QString(100, QLatin1Char('x')));
    }
    void titles() {
        QFETCH(std::optional<QString>, input);
        QFETCH(std::optional<QString>, expected);
        QCOMPARE(webPageTitleOf(input), expected);
    }

    void siteDomains_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<std::optional<QString>>("domain");
        QTest::newRow("subdomain") << "www.example.com" << some("example.com");
        QTest::newRow("upper case, trailing dot") << "WWW.Example.COM." << some("example.com");
        // co.uk is a public suffix, so the site is that suffix plus one more label. This also
        // explains the next row: the suffix alone has no such label.
        QTest::newRow("second-level suffix") << "news.bbc.co.uk" << some("bbc.co.uk");
        QTest::newRow("suffix alone") << "co.uk" << none;
        QTest::newRow("one label") << "example" << none;
        QTest::newRow("IPv4") << "10.0.0.1" << none;
        QTest::newRow("reserved") << "router.home" << none;
        QTest::newRow("onion") << "abc.onion" << none;
        // A punycode top label is accepted here, unlike the punycode labels that make webPageUrlOf
        // refuse an address above.
        QTest::newRow("punycode top label") << "example.xn--p1ai" << some("example.xn--p1ai");
        QTest::newRow("one-letter top") << "example.c" << none;
        QTest::newRow("hyphen at edge") << "-a.example.com" << none;
        QTest::newRow("empty label") << "a..example.com" << none;
        QTest::newRow("underscore") << "a_b.example.com" << none;
        // 60 letters plus the 7 characters of .abcdef make 67, over the limit of 64.
        QTest::newRow("domain over 64") << QString(60, QLatin1Char('a')) + QStringLiteral(".abcdef") << none;
        QTest::newRow("trailing newline") << "example.com\n" << none;
    }
    void siteDomains() {
        QFETCH(QString, host);
        QFETCH(std::optional<QString>, domain);
        QCOMPARE(webSiteDomainOf(host), domain);
    }

    void sources() {
        const WindowSource local = WindowSource::local();
        QCOMPARE(local.sourceHost, QStringLiteral("lp"));
        QVERIFY(!local.page && !local.site && !local.sourceKey);
        QCOMPARE(local.toString(), QStringLiteral("lp"));
        // The extra parentheses keep the macro from splitting its arguments at the commas inside
        // the braces.
        QCOMPARE(local.toParams(), (QList<std::pair<QString, QString>>{{"sourceHost", "lp"}}));

        // Designated initializers have to follow the order in which the members are declared, so
        // key, pageUrl, site and title cannot be shuffled here.
        const WindowSource web = WindowSource::forPage(
            QStringLiteral("web"), {.key = QStringLiteral("abc"),
                                    .pageUrl = QStringLiteral("https://www.example.com/v?token=1"),
                                    .site = QStringLiteral("example.com"),
                                    .title = QStringLiteral("  A  title ")});
        // For the host web the key is dropped although abc is well formed, and the site identifies
        // the source. The youtube case below is the reverse: the key stays and the site is
        // dropped.
        QVERIFY(!web.sourceKey);
        QCOMPARE(web.site, some("example.com"));
        QCOMPARE(web.page, std::optional(WebSourcePage{"https://www.example.com/v", some("A title")}));
        QCOMPARE(web.toString(), QStringLiteral("web:example.com"));
        // The params carry host and site only; the page address and title stay out of them.
        QCOMPARE(web.toParams(), (QList<std::pair<QString, QString>>{
                                     {"sourceHost", "web"}, {"sourceSite", "example.com"}}));

        const WindowSource site = WindowSource::forPage(
            QStringLiteral("youtube"),
            {.key = QStringLiteral("  dQw4w9WgXcQ \n"), .site = QStringLiteral("youtube.com")});
        // Blanks and line breaks around a key are trimmed before its form is checked, while the
        // blank inside a b below makes the key invalid.
        QCOMPARE(site.sourceKey, some("dQw4w9WgXcQ"));
        QVERIFY(!site.site);
        QVERIFY(!site.page);
        QCOMPARE(site.toParams(), (QList<std::pair<QString, QString>>{
                                      {"sourceHost", "youtube"}, {"sourceKey", "dQw4w9WgXcQ"}}));

        // Keys that don't fit are dropped, not repaired.
        for (const QString& bad : {QStringLiteral("_x"), QStringLiteral("a b"), QString(129, QLatin1Char('k')),
                                   QString()}) {
            // A bad key does not throw; the source is still built, just without a key. A bad host,
            // by contrast, throws.
            QVERIFY(!WindowSource::forPage(QStringLiteral("x"), {.key = bad}).sourceKey);
        }
        QCOMPARE(WindowSource::forPage(QStringLiteral("x"), {.key = QString(128, QLatin1Char('k'))})
                     .sourceKey->size(),
                 128);
        // An address without a canonical form gives no page at all.
        QVERIFY(!WindowSource::forPage(QStringLiteral("web"), {.pageUrl = QStringLiteral("https://localhost/")}).page);
    }

    void badHosts_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("capital") << "Web";
        // lp is what local() uses as its host, so a page source under that name could not be told
        // from local playback.
        QTest::newRow("local playback word") << "lp";
        QTest::newRow("empty") << "";
        QTest::newRow("17 letters") << "abcdefghijklmnopq";
        QTest::newRow("digit") << "web2";
        // In many pattern syntaxes $ also matches just before a final line break, so this row
        // catches a check that relies on it.
        QTest::newRow("trailing newline") << "web\n";
    }
    void badHosts() {
        QFETCH(QString, host);
        try {
            WindowSource::forPage(host);
            QFAIL("expected an argument error");
        } catch (const ArgumentError& e) {
            QCOMPARE(e.name(), QStringLiteral("host"));
            // The error hands back the refused text unchanged, line break included.
            QCOMPARE(e.value().toString(), host);
        }
    }

    void equalityAndHash() {
        const auto a = WindowSource::forPage(QStringLiteral("web"), {.site = QStringLiteral("a.com")});
        const auto b = WindowSource::forPage(QStringLiteral("web"), {.site = QStringLiteral("a.com")});
        const auto c = WindowSource::forPage(QStringLiteral("web"), {.site = QStringLiteral("b.com")});
        // Same host and site as a and b, but with a page, so it must count as a different source:
        // equality covers the page too.
        const auto d = WindowSource::forPage(
            QStringLiteral("web"), {.pageUrl = QStringLiteral("https://a.com/"), .site = QStringLiteral("a.com")});
        QCOMPARE(a, b);
        QVERIFY(a != c);
        QVERIFY(a != d);
        QSet<WindowSource> set{a, b, c, d, WindowSource::local()};
        // a and b collapse into one entry; c, d and the local source make up the other three.
        QCOMPARE(set.size(), 4);
    }
};

OV_TEST_MAIN(TestWindowSource)
#include "test_window_source.moc"

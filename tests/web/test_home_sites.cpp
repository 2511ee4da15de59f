// The home sites: the delivered policy and its cached copy, the names and
// domains of site hosts, the top-level-domain list and the site input; then,
// under a display, the home-sites page and its add-site dialog over a
// settings store on a temporary preferences file.

#include "app/core/store/app_settings.h"
#include "app/core/store/home_sites_preferences.h"
#include "app/core/store/preferences.h"
#include "app/shell/home_sites_page.h"
#include "app/web/home_sites.h"
#include "app/web/top_level_domains.h"
#include "tests/support/fake_client_config.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <qcorotask.h>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

#ifndef OV_HOME_SITES_ARTIFACT_DIR
// Only used when the build sets no directory, so the screenshot lands in the working directory.
// The value must stay a plain string literal, because it is joined to the file name inside
// QStringLiteral at compile time.
#define OV_HOME_SITES_ARTIFACT_DIR "."
#endif

// Declared here and defined below: the tables' raw JSON texts hold braces
// that the meta-object compiler misreads inside a class body.
class TestHomeSites : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // ---- policy and cache
    void policy_data();
    void policy();
    void readAndRestore();

    // ---- names, domains, top-level domains, typed sites
    void names_data();
    void names();
    void topLevelDomain_data();
    void topLevelDomain();
    void listIsSortedAsciiAndHoldsTheCommonNames();
    void siteHost_data();
    void siteHost();

    // ---- the page and the dialog
    void dragMovesARow();
    void addReplacesTheDomainAndUnhidesIt();
    void invalidInputKeepsTheDialogOpen();
    void fullListDisablesTheAddRow();
    void hiddenSectionAndScreenshot();

private:
    // A fresh settings store on its own file, and the page over a window.
    void openPage(const QStringList& pinned, const QStringList& hidden);
    // Searches the live item tree on every call and gives null when nothing matches, which is why
    // tests also write `!find(...)` to see that a dialog or header is gone.
    QQuickItem* find(const QString& name) const { return findItem(_view->contentItem(), name); }
    // The order of the result matters to the callers: first() is taken as the top row or the
    // Cancel button, last() as the primary button.
    QList<QQuickItem*> findAll(const QString& name) const { return findItems(_view->contentItem(), name); }
    void click(QQuickItem* item);
    void type(const QString& text);
    void openDialog();

    // Lives as long as the test object, so its files outlast a single test function; each user
    // therefore picks its own file name.
    QTemporaryDir _dir;
    std::unique_ptr<PreferencesStore> _prefs;
    std::unique_ptr<AppSettings> _settings;
    std::unique_ptr<QQuickView> _view;
    // Qt replaces the XXXXXX with unique characters and keeps the .qml suffix. The file is written
    // once by openPage() and reused by later tests.
    QTemporaryFile _rootFile{QDir::tempPath() + QStringLiteral("/ov-home-XXXXXX.qml")};
    // A QPointer, so it turns null when the page is destroyed. One test waits for that to see the
    // page close, and cleanup() can delete through it whether or not a page is left.
    QPointer<QQuickItem> _page;
};

namespace {

// Throws on malformed text, so it is only for well-formed JSON. The broken caches in
// readAndRestore() go into the store as plain strings instead.
Json parse(const QByteArray& text) {
    return Json::parse(text.constBegin(), text.constEnd());
}

// A region map of `count` entries "AA", "AB", ...
QByteArray regions(int count) {
    Json map = Json::object();
    for (int i = 0; i < count; ++i) {
        // Counts in base 26: 0 is "AA", 25 is "AZ", 26 is "BA", and 31, the last of 32 entries, is
        // "BF". The braces make a string of these two characters; parentheses would select the
        // count-and-character constructor.
        const std::string key{char('A' + i / 26), char('A' + i % 26)};
        // The braces build a one-element array, ["youtube"], not a bare string.
        map[key] = {"youtube"};
    }
    return QByteArray::fromStdString(Json{{"default", {"youtube"}}, {"regions", map}}.dump());
}

// The address a cache is tied to: it is stored as "src" beside the section and must match when the
// cache is restored.
const QString kSource = QStringLiteral("https://config.example.com/client-config.json");

}  // namespace

// homeSites() is shared by the whole process, so a policy left by one test would reach the next.
// Runs before each test function and each data row.
void TestHomeSites::init() {
    homeSites().set(false, HomeSitesPolicy());
}

// Tears down users before what they use: the page was opened on the settings, and the settings
// were loaded from the store. Tests that open no page pass through with null pointers.
void TestHomeSites::cleanup() {
    delete _page.data();
    _view.reset();
    _settings.reset();
    _prefs.reset();
}

// ---- policy and cache

void TestHomeSites::policy_data() {
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<bool>("valid");

    // policy() compares this tag's text to decide on its extra checks, so renaming the row there
    // or here alone would silently drop them.
    QTest::newRow("the fixture's") << QByteArray::fromStdString(FakeClientConfig::fixture("16")["homeSites"].dump())
                                   << true;
    QTest::newRow("only default") << QByteArray(R"({"default":["ted","youtube"]})") << true;
    // The largest list accepted; the next row adds one more known id and must fail on length
    // alone.
    QTest::newRow("six ids") << QByteArray(
        R"({"default":["youtube","ted","dailymotion","vimeo","bilibili","kanald"]})") << true;
    QTest::newRow("seven ids")
        << QByteArray(R"({"default":["youtube","ted","dailymotion","vimeo","bilibili","kanald","startv"]})")
        << false;
    QTest::newRow("a duplicate") << QByteArray(R"({"default":["youtube","vimeo","vimeo"]})") << false;
    QTest::newRow("an unknown id") << QByteArray(R"({"default":["youtube","netflix"]})") << false;
    // "vimeo" is a known id, so the row fails only because every list has to contain "youtube".
    QTest::newRow("no youtube") << QByteArray(R"({"default":["vimeo"]})") << false;
    QTest::newRow("empty default") << QByteArray(R"({"default":[]})") << false;
    // A valid region list does not make up for a missing default.
    QTest::newRow("no default") << QByteArray(R"({"regions":{"TR":["youtube"]}})") << false;
    QTest::newRow("an extra key") << QByteArray(R"({"default":["youtube"],"order":1})") << false;
    QTest::newRow("a lower-case region") << QByteArray(R"({"default":["youtube"],"regions":{"tr":["youtube"]}})")
                                         << false;
    // Language keys may have three letters; the four-letter row below marks the upper bound.
    QTest::newRow("a three-letter language")
        << QByteArray(R"({"default":["youtube"],"languages":{"fil":["youtube"]}})") << true;
    QTest::newRow("a four-letter language")
        << QByteArray(R"({"default":["youtube"],"languages":{"engl":["youtube"]}})") << false;
    // Lists inside the maps obey the same rules as the default. "kanald" passes in the six-id row,
    // so what is wrong here is the lack of "youtube", and one bad list rejects the whole section.
    QTest::newRow("a bad list in a map") << QByteArray(R"({"default":["youtube"],"regions":{"TR":["kanald"]}})")
                                         << false;
    // 32 entries is the limit for the region map; the next row goes one over it.
    QTest::newRow("32 regions") << regions(32) << true;
    QTest::newRow("33 regions") << regions(33) << false;
    // The object inside is valid by itself; the section must be an object at its top level.
    QTest::newRow("a list") << QByteArray(R"([{"default":["youtube"]}])") << false;
}

void TestHomeSites::policy() {
    QFETCH(QByteArray, section);
    QFETCH(bool, valid);
    const std::optional<HomeSitesPolicy> policy = HomeSitesPolicy::parse(parse(section));
    // A failed QCOMPARE returns from the function, so the dereferences below are reached only when
    // the fixture's row did parse.
    QCOMPARE(bool(policy), valid);
    if (QByteArray(QTest::currentDataTag()) == "the fixture's") {
        QCOMPARE(policy->defaultSites, QStringList({"youtube", "bilibili", "vimeo"}));
        QCOMPARE(policy->regions.value("TR"), QStringList({"youtube", "kanald", "startv"}));
        QCOMPARE(policy->languages.value("ur"), QStringList({"youtube", "arydigital"}));
    }
}

// Reading sets the value and the cache together; a bad section or cache
// touches neither, and a cache of another source is not restored.
void TestHomeSites::readAndRestore() {
    PreferencesStore store(_dir.filePath(QStringLiteral("prefs.json")));
    const HomeSitesPreferences prefs = homeSitesPreferencesOf(store);
    // Connected before the first read, so that the count further down covers it from the start.
    QSignalSpy changes(&homeSites(), &HomeSitesState::changed);
    QVERIFY(!homeSites().delivered());
    QVERIFY(homeSites().policy() == HomeSitesPolicy());
    QCOMPARE(HomeSitesPolicy().defaultSites, QStringList({"youtube", "bilibili", "dailymotion", "vimeo"}));

    const Json section = FakeClientConfig::fixture("16")["homeSites"];
    readHomeSites(prefs, kSource, section);
    QVERIFY(homeSites().delivered());
    const HomeSitesPolicy delivered = homeSites().policy();
    QCOMPARE(delivered.defaultSites, QStringList({"youtube", "bilibili", "vimeo"}));
    // One read gives one signal, although both the delivered flag and the policy change.
    QCOMPARE(changes.count(), 1);
    const Json cache = parse(store.getString(kHomeSitesCacheKey).value_or(QString()).toUtf8());
    // ordered_json keeps keys in insertion order and compares them in that order, so the cache
    // must hold "src" first and "homeSites" second.
    QVERIFY(cache == (Json{{"src", kSource.toStdString()}, {"homeSites", section}}));

    // Invalid: the value and the cache stay.
    const QString cached = *store.getString(kHomeSitesCacheKey);
    // Parses as JSON but lacks "youtube", so it is refused as a policy and not as text.
    readHomeSites(prefs, kSource, parse(R"({"default":["vimeo"]})"));
    QVERIFY(homeSites().delivered() && homeSites().policy() == delivered);
    QCOMPARE(store.getString(kHomeSitesCacheKey), std::optional<QString>(cached));

    // A new run restores the cache of its own source only.
    homeSites().set(false, HomeSitesPolicy());
    // A mismatched source only skips the cache and does not erase it: the next restore, with the
    // right source, still finds it.
    restoreHomeSites(prefs, QStringLiteral("https://other.example.com/config.json"));
    QVERIFY(!homeSites().delivered());
    restoreHomeSites(prefs, kSource);
    QVERIFY(homeSites().delivered() && homeSites().policy() == delivered);

    // A cache that is not JSON, too deep, or of a bad section: nothing.
    for (const QString& broken : {QStringLiteral("{\"src\":"), QString(300, QLatin1Char('[')),
                                  QStringLiteral(R"({"src":"%1","homeSites":{"default":["x"]}})").arg(kSource),
                                  QStringLiteral(R"({"src":null,"homeSites":{"default":["youtube"]}})")}) {
        // Reset on every pass, so a delivered policy can only come from the cache under test. The
        // third text has the right source and an unknown id; the fourth has a valid section but a
        // null source.
        homeSites().set(false, HomeSitesPolicy());
        store.setString(kHomeSitesCacheKey, broken);
        restoreHomeSites(prefs, kSource);
        QVERIFY(!homeSites().delivered());
    }

    // No section: the built-in policy, and the cache goes.
    homeSites().set(true, delivered);
    // An absent section differs from an invalid one: the invalid section above left the value and
    // cache alone, while this one clears both.
    readHomeSites(prefs, kSource, std::nullopt);
    QVERIFY(!homeSites().delivered() && homeSites().policy() == HomeSitesPolicy());
    QVERIFY(!store.contains(kHomeSitesCacheKey));
    restoreHomeSites(prefs, kSource);  // nothing cached
    QVERIFY(!homeSites().delivered());
}

// ---- names, domains, top-level domains, typed sites

void TestHomeSites::names_data() {
    QTest::addColumn<QString>("host");
    // The hosts listed together with this one; they decide whether the short name would be
    // ambiguous.
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("domain");

    QTest::newRow("a subdomain of a catalogue site")
        << "M.YouTube.com" << QStringList() << "YouTube" << "youtube.com";
    QTest::newRow("a catalogue site under a two-label suffix")
        << "www.kanald.com.tr" << QStringList() << "Kanal D" << "kanald.com.tr";
    // Both domains shorten to "Example", so each shows its full domain instead.
    QTest::newRow("one stem under two top-level domains")
        << "news.example.com" << QStringList({"news.example.com", "www.example.org"}) << "example.com"
        << "example.com";
    QTest::newRow("the other of them") << "www.example.org" << QStringList({"news.example.com", "www.example.org"})
                                       << "example.org" << "example.org";
    // Two hosts of the same domain are no clash, so the short name stays.
    QTest::newRow("two hosts of one domain") << "a.example.com" << QStringList({"a.example.com", "b.example.com"})
                                             << "Example" << "example.com";
    QTest::newRow("a lone host") << "www.example.com" << QStringList({"www.example.com"}) << "Example"
                                 << "example.com";
    // "co.uk" counts as a suffix, so the domain keeps three labels and the name comes from the
    // label before it, "bbc", with a capital first letter.
    QTest::newRow("a host under a listed suffix") << "www.bbc.co.uk" << QStringList() << "Bbc" << "bbc.co.uk";
    // A catalogue domain must match at a label boundary. A bare ends-with test on "youtube.com"
    // would wrongly name this host YouTube.
    QTest::newRow("letters before a catalogue domain")
        << "notyoutube.com" << QStringList() << "Notyoutube" << "notyoutube.com";
}

void TestHomeSites::names() {
    QFETCH(QString, host);
    QFETCH(QStringList, shown);
    QFETCH(QString, name);
    QFETCH(QString, domain);
    QCOMPARE(homeSiteName(host, shown), name);
    QCOMPARE(homeSiteDomain(host), domain);
    QCOMPARE(homeSiteById(QStringLiteral("arydigital"))->name, QStringLiteral("ARY Digital"));
    // Ids are matched by exact case: "YouTube" is the display name, while the id is "youtube".
    QVERIFY(!homeSiteById(QStringLiteral("YouTube")));
}

void TestHomeSites::topLevelDomain_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("known");
    QTest::newRow("COM") << "COM" << true;
    QTest::newRow("xn-- label") << "xn--p1ai" << true;
    // The prefix alone decides, in either case. The list cannot supply such names, since its
    // entries are checked below to be letters only.
    QTest::newRow("XN-- with anything after") << "XN--anything" << true;
    QTest::newRow("localhost") << "localhost" << true;
    QTest::newRow("onion") << "onion" << true;
    QTest::newRow("longest") << "travelersinsurance" << true;
    QTest::newRow("a brand") << "zappos" << true;
    QTest::newRow("a made-up word") << "zorblaxian" << false;
    QTest::newRow("empty") << "" << false;
    // The list is a single text with spaces between names, so a label containing a space must not
    // pass as an entry.
    QTest::newRow("two names") << "com net" << false;
}

void TestHomeSites::topLevelDomain() {
    QFETCH(QString, label);
    QFETCH(bool, known);
    QCOMPARE(isKnownTopLevelDomain(label), known);
}

void TestHomeSites::listIsSortedAsciiAndHoldsTheCommonNames() {
    // A doubled, leading or trailing space would yield an empty entry here, which the pattern
    // below rejects.
    const QStringList names = QString::fromLatin1(kTopLevelDomainList).split(QLatin1Char(' '));
    QVERIFY(names.size() > 1000);
    // \z matches only at the very end, whereas $ would also accept an entry followed by a newline.
    static const QRegularExpression letters(QStringLiteral("^[a-z]{2,}\\z"));
    for (qsizetype i = 0; i < names.size(); ++i) {
        QVERIFY2(letters.match(names[i]).hasMatch(), qPrintable(names[i]));
        // Strictly less, so a duplicate fails as well as a wrong order.
        if (i > 0)
            QVERIFY2(names[i - 1] < names[i], qPrintable(names[i]));
    }
    for (const char* name : {"com", "org", "net", "app", "dev", "video", "tv", "uk", "de", "cn", "jp", "io"})
        QVERIFY2(names.contains(QLatin1String(name)), name);
}

void TestHomeSites::siteHost_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("host");  // empty: none
    QTest::newRow("path and query") << "  www.Example.org/path?q=1 " << "www.example.org";
    QTest::newRow("with a scheme") << "http://Sub.Example.COM/" << "sub.example.com";
    // 443 is the default for https, so it is dropped; the 8080 in the next row is a real port and
    // makes the input no site.
    QTest::newRow("the default port") << "https://example.com:443/x" << "example.com";
    QTest::newRow("an explicit port") << "example.com:8080" << "";
    QTest::newRow("IPv4") << "192.168.0.1" << "";
    // isKnownTopLevelDomain() accepts "localhost", but a site needs more than one label.
    QTest::newRow("a single label") << "localhost" << "";
    QTest::newRow("another scheme") << "ftp://example.com" << "";
    QTest::newRow("blanks in the middle") << "exa mple.com" << "";
    QTest::newRow("an unknown top-level domain") << "example.zorblaxian" << "";
    QTest::newRow("a newer top-level domain") << "clips.video" << "clips.video";
    QTest::newRow("empty") << "   " << "";
}

void TestHomeSites::siteHost() {
    QFETCH(QString, typed);
    QFETCH(QString, host);
    // No result becomes an empty string, so a single column covers both accepted and refused
    // input.
    QCOMPARE(siteHostOfInput(typed).value_or(QString()), host);
    // Whatever is accepted as a site must also count as a URL in the address input. Nothing is
    // claimed about refused text.
    if (!host.isEmpty())
        QVERIFY(addressInputIsUrl(typed));
}

// ---- the page and the dialog

void TestHomeSites::openPage(const QStringList& pinned, const QStringList& hidden) {
    // The directory is shared by all tests, so the file is named after the running function to
    // keep one test's pins out of another's.
    const QString file = QString::fromLatin1(QTest::currentTestFunction()) + QStringLiteral(".json");
    _prefs = std::make_unique<PreferencesStore>(_dir.filePath(file));
    // load() is a coroutine; waitFor() runs an event loop until it finishes, so the settings are
    // ready on the next line.
    _settings = QCoro::waitFor(AppSettings::load(*_prefs));
    _settings->setPinnedSites(pinned);
    _settings->setHiddenSites(hidden);
    _view = std::make_unique<QQuickView>();
    _view->engine()->addImportPath(QStringLiteral("qrc:/"));
    _view->setResizeMode(QQuickView::SizeRootObjectToView);
    // Only the first call writes the file. The flush matters because the QML engine opens it by
    // name and would not see data still in the write buffer.
    if (!_rootFile.isOpen() && _rootFile.open()) {
        _rootFile.write("import QtQuick\nItem { }\n");
        _rootFile.flush();
    }
    _view->resize(640, 760);
    _view->setSource(QUrl::fromLocalFile(_rootFile.fileName()));
    _view->show();
    // Key events and active focus need an active window, so the tests wait for it before going on.
    _view->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(_view.get()));
    _page = openHomeSitesPage(_view->rootObject(), *_settings);
    QVERIFY(_page);
    // click() works from item geometry, which is meaningless until the page has been laid out.
    QTRY_VERIFY(_page->height() > 0);
}

void TestHomeSites::click(QQuickItem* item) {
    QVERIFY(item);
    // The item sits in this view, so its scene coordinates are also the window coordinates that
    // mouseClick expects.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(_view.get(), Qt::LeftButton, {}, centre.toPoint());
}

// Sends keys to the window, not to an item, so the input must already have focus. Only Latin-1
// text can be typed this way.
void TestHomeSites::type(const QString& text) {
    for (QChar c : text)
        QTest::keyClick(_view.get(), c.toLatin1());
}

void TestHomeSites::openDialog() {
    click(find(QStringLiteral("addSiteRow")));
    QTRY_VERIFY(find(QStringLiteral("addSiteInput")));
    // Existing is not enough: keys sent before the input has focus would go elsewhere.
    QTRY_VERIFY(find(QStringLiteral("addSiteInput"))->hasActiveFocus());
}

void TestHomeSites::dragMovesARow() {
    openPage({"a.example.com", "b.example.org", "c.example.net"}, {});
    QTRY_COMPARE(findAll(QStringLiteral("dragHandle")).size(), 3);
    QQuickItem* handle = findAll(QStringLiteral("dragHandle")).first();
    const qreal rowHeight = findAll(QStringLiteral("pinnedRow")).first()->height();
    const QPoint start = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2)).toPoint();
    QTest::mousePress(_view.get(), Qt::LeftButton, {}, start);
    // Moves in six steps so the drag is recognised as a gesture. With a row height of 50 the
    // offsets are 10, 20, up to 60: past the next row, but short of the one after.
    for (int step = 1; step <= 6; ++step)
        QTest::mouseMove(_view.get(), start + QPoint(0, int(rowHeight * 1.2 * step / 6)));
    QTest::mouseRelease(_view.get(), Qt::LeftButton, {}, start + QPoint(0, int(rowHeight * 1.2)));
    QCOMPARE(_settings->pinnedSites(), QStringList({"b.example.org", "a.example.com", "c.example.net"}));
    _prefs->flush();
    // A second store on the same file reads what was really written, not the first store's memory;
    // the flush above is needed for that.
    QCOMPARE(PreferencesStore(_prefs->filePath()).getStringList(QStringLiteral("homePinned")),
             std::optional<QStringList>({"b.example.org", "a.example.com", "c.example.net"}));
    // The page follows the store: the first row now names b.
    QTRY_COMPARE(findAll(QStringLiteral("pinnedHost")).first()->property("text").toString(),
                 QStringLiteral("b.example.org"));
    QCOMPARE(findAll(QStringLiteral("pinnedName")).first()->property("text").toString(),
             QStringLiteral("example.org"));  // beside example.net and example.com
}

void TestHomeSites::addReplacesTheDomainAndUnhidesIt() {
    openPage({"m.example.org", "m.youtube.com", "news.example.com"}, {"example.org", "www.example.org"});
    openDialog();
    type(QStringLiteral("www.Example.org/path"));
    QTest::keyClick(_view.get(), Qt::Key_Return);
    // "m.example.org" shares the domain example.org with the typed host, so it is dropped, and the
    // new host goes to the end rather than into the freed place.
    QTRY_COMPARE(_settings->pinnedSites(), QStringList({"m.youtube.com", "news.example.com", "www.example.org"}));
    QCOMPARE(_settings->hiddenSites(), QStringList({"www.example.org"}));
    QTRY_VERIFY(!find(QStringLiteral("addSiteInput")));

    // Under a catalogue domain: any pinned host of it goes.
    openDialog();
    type(QStringLiteral("youtube.com"));
    click(findAll(QStringLiteral("appDialogAction")).last());
    QTRY_COMPARE(_settings->pinnedSites(), QStringList({"news.example.com", "www.example.org", "youtube.com"}));
}

void TestHomeSites::invalidInputKeepsTheDialogOpen() {
    openPage({"www.example.com"}, {});
    openDialog();
    QQuickItem* error = find(QStringLiteral("addSiteError"));
    QVERIFY(error && !error->isVisible());
    type(QStringLiteral("192.168.0.1"));
    QTest::keyClick(_view.get(), Qt::Key_Return);
    QTRY_VERIFY(error->isVisible());
    QVERIFY(find(QStringLiteral("addSiteInput")));
    // The primary button does the same.
    click(findAll(QStringLiteral("appDialogAction")).last());
    // Nothing should change here, so there is no condition to wait for; the pause gives a wrongly
    // closing dialog time to show itself.
    QTest::qWait(50);
    QVERIFY(error->isVisible());
    // The button click may have moved the focus, so the input is clicked before typing. The first
    // edit hides the error, without waiting for another submit.
    click(find(QStringLiteral("addSiteInput")));
    type(QStringLiteral("x"));
    QTRY_VERIFY(!error->isVisible());

    // Cancel, the first button, closes without a site.
    const QList<QQuickItem*> actions = findAll(QStringLiteral("appDialogAction"));
    QCOMPARE(actions.size(), 2);
    QVERIFY(actions.last()->property("highlighted").toBool());
    click(actions.first());
    QTRY_VERIFY(!find(QStringLiteral("addSiteInput")));
    QCOMPARE(_settings->pinnedSites(), QStringList({"www.example.com"}));
}

void TestHomeSites::fullListDisablesTheAddRow() {
    QStringList full;
    // 24 pins is the limit. They share one domain on purpose or not, setPinnedSites() keeps them
    // all; replacing by domain belongs to the add dialog.
    for (int i = 0; i < 24; ++i)
        full.append(QStringLiteral("site%1.example.com").arg(i));
    openPage(full, {});
    QQuickItem* row = find(QStringLiteral("addSiteRow"));
    QVERIFY(row && !row->isEnabled());
    QQuickItem* limit = find(QStringLiteral("addSiteLimit"));
    QVERIFY(limit && limit->isVisible());
    QVERIFY(limit->property("text").toString().contains(QLatin1String("24")));

    // Removing one enables it again.
    QMetaObject::invokeMethod(findAll(QStringLiteral("removeButton")).first(), "clicked");
    QTRY_COMPARE(_settings->pinnedSites().size(), 23);
    QTRY_VERIFY(row->isEnabled());
    QVERIFY(!limit->isVisible());
}

void TestHomeSites::hiddenSectionAndScreenshot() {
    openPage({"www.example.com", "m.youtube.com"}, {});
    QVERIFY(find(QStringLiteral("pinnedHeader")));
    QVERIFY(!find(QStringLiteral("hiddenHeader")));
    QVERIFY(!find(QStringLiteral("pinnedEmpty"))->isVisible());

    // Set while the page is open, to show that the hidden section appears from a settings change
    // alone.
    _settings->setHiddenSites({"zeta.example.net", "alpha.example.org"});
    QTRY_VERIFY(find(QStringLiteral("hiddenHeader")));
    QTRY_COMPARE(findAll(QStringLiteral("restoreButton")).size(), 2);
    // Taken after both rows exist, so that they are in the picture. The image is not compared with
    // anything, and the result of save() does not affect the test.
    _view->grabWindow().save(QStringLiteral(OV_HOME_SITES_ARTIFACT_DIR "/home-sites-page.png"));

    // Sorted: alpha first; restoring it leaves zeta hidden.
    click(findAll(QStringLiteral("restoreButton")).first());
    QTRY_COMPARE(_settings->hiddenSites(), QStringList({"zeta.example.net"}));

    // The switches write their settings.
    QQuickItem* recent = find(QStringLiteral("recentSwitch"));
    // On in a fresh store, so a single click must turn it off; the presets setting checked below
    // has to stay as it was.
    QVERIFY(recent && recent->property("checked").toBool());
    click(recent);
    QTRY_VERIFY(!_settings->homeShowRecent());
    QVERIFY(_settings->homeShowPresets());

    // With nothing pinned the empty text shows; back closes the page.
    _settings->setPinnedSites({});
    QTRY_VERIFY(find(QStringLiteral("pinnedEmpty"))->isVisible());
    click(find(QStringLiteral("homeSitesBack")));
    // The pointer clears itself only when the page object is destroyed, so this checks for more
    // than hiding.
    QTRY_VERIFY(!_page);
}

// The .moc include after this is needed because the Q_OBJECT class is defined in a .cpp file;
// without it the class's meta-object code would be missing at link time.
OV_TEST_GUI_MAIN(TestHomeSites)
#include "test_home_sites.moc"

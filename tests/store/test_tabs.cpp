// The tab list: restoring the last run's tabs, navigation, reset and what is stored.

#include "app/core/store/preferences.h"
#include "app/core/tabs/tabs_model.h"
#include "tests/support/test_main.h"

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTemporaryDir>

// JSON texts below write "/" as "\/" (the same string in JSON): moc misreads
// "//" inside a raw string literal as a comment and loses the test class.

using namespace orvelle;
using nlohmann::ordered_json;

namespace {

// The list is stored as a string that itself holds JSON, so it is parsed a second time here. An
// absent key gives null, and text that is not JSON gives a discarded value instead of an exception
// from the parse.
ordered_json stored(const PreferencesStore& prefs) {
    const auto text = prefs.getString("ov.tabs.v1");
    return text ? ordered_json::parse(text->toStdString(), nullptr, false) : ordered_json();
}

// Paths are numbered from 0, so a surviving path tells which tabs were dropped. The title "x"
// differs from the file names, and the active index 3 differs from the one a restored model ends
// on, so a test can tell stored values from computed ones.
QString localTabs(int count) {
    ordered_json tabs = ordered_json::array();
    for (int i = 0; i < count; ++i)
        tabs.push_back({{"kind", "local"},
                        {"url", nullptr},
                        {"localPath", "/v/" + std::to_string(i) + ".mkv"},
                        {"title", "x"}});
    return QString::fromStdString(ordered_json{{"tabs", tabs}, {"active", 3}}.dump());
}

}  // namespace

// Each slot that loads a model has its own temporary folder and preferences file, so no stored
// list leaks from one case into the next. Loading is a coroutine, and QCoro::waitFor runs the
// event loop until the model is there.
class TestTabs : public QObject {
    Q_OBJECT
private slots:
    void firstStartStoresNothing() {
        QTemporaryDir dir;
        PreferencesStore prefs(dir.filePath("p.json"));
        auto model = QCoro::waitFor(TabsModel::load(prefs));
        QCOMPARE(model->tabs().size(), 1);
        QCOMPARE(model->active(), 0);
        QCOMPARE(model->current().kind, TabKind::start);
        // Loading alone must not write: the key stays absent until a tab changes.
        QVERIFY(!prefs.contains("ov.tabs.v1"));
    }

    void restoresTheLastElevenAndOpensOnAStartTab() {
        QTemporaryDir dir;
        PreferencesStore prefs(dir.filePath("p.json"));
        prefs.setString("ov.tabs.v1", localTabs(14));
        auto model = QCoro::waitFor(TabsModel::load(prefs));
        // Of the 14 stored tabs the last 11 are kept and one start tab is appended, which makes
        // 12. The new tab is the active one at index 11, whatever index was stored.
        QCOMPARE(model->tabs().size(), 12);
        QCOMPARE(model->active(), 11);
        QCOMPARE(model->current().kind, TabKind::start);
        // 14 - 11 = 3 tabs are dropped from the front, so the list now begins with number 3.
        QCOMPARE(model->tabs().first().localPath, QStringLiteral("/v/3.mkv"));
        QCOMPARE(model->tabs().first().title, QStringLiteral("3.mkv"));  // the stored title is not used
        // Ids are fresh and increasing.
        for (int i = 1; i < model->tabs().size(); ++i)
            QVERIFY(model->tabs()[i].id > model->tabs()[i - 1].id);
    }

    void restoringOneTab_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("restored");
        QTest::addColumn<QString>("title");
        QTest::newRow("web keeps its title")
            << QByteArray(R"({"kind":"web","url":"https:\/\/a","title":"A"})") << true << "A";
        // A null title is allowed and reads as empty, while a title of the wrong type, as in the
        // number row below, rejects the whole tab.
        QTest::newRow("web without title")
            << QByteArray(R"({"kind":"web","url":"https:\/\/a","title":null})") << true << "";
        QTest::newRow("web without url") << QByteArray(R"({"kind":"web","title":"A"})") << false << "";
        QTest::newRow("web with a number title")
            << QByteArray(R"({"kind":"web","url":"https:\/\/a","title":3})") << false << "";
        // The kind decides which field is required: an address does not make up for the missing
        // path of a local tab.
        QTest::newRow("local without path")
            << QByteArray(R"({"kind":"local","url":"https:\/\/a"})") << false << "";
        QTest::newRow("start kind") << QByteArray(R"({"kind":"start"})") << false << "";
        QTest::newRow("not an object") << QByteArray(R"("web")") << false << "";
    }
    void restoringOneTab() {
        QFETCH(QByteArray, json);
        QFETCH(bool, restored);
        QFETCH(QString, title);
        // This parse throws on bad JSON, so every row has to be valid JSON; "not an object" is a
        // valid JSON string.
        const auto tab = AppTab::fromJson(ordered_json::parse(json.toStdString()));
        QCOMPARE(tab.has_value(), restored);
        if (tab)
            QCOMPARE(tab->title, title);
    }

    void navigateAndResetAreStored() {
        QTemporaryDir dir;
        PreferencesStore prefs(dir.filePath("p.json"));
        prefs.setString(
            "ov.tabs.v1",
            R"({"tabs":[{"kind":"web","url":"https:\/\/a","localPath":null,"title":"A"}],"active":0})");
        // The model now holds the restored web tab at index 0 and the fresh start tab at index 1,
        // which is current.
        auto model = QCoro::waitFor(TabsModel::load(prefs));
        // Created after the load, so the count below covers just the navigations and resets of
        // this test.
        QSignalSpy spy(model.get(), &TabsModel::changed);

        // Opening a file on the start tab.
        model->navigate(model->current(), std::nullopt, QStringLiteral("/movies/Film One.mkv"),
                        QStringLiteral("drop"));
        QCOMPARE(model->current().kind, TabKind::local);
        QCOMPARE(model->current().title, QStringLiteral("Film One.mkv"));
        QCOMPARE(model->current().via, QStringLiteral("drop"));
        // `via` is not part of the stored form, though the model has it.
        const std::string afterOpen =
            R"({"tabs":[{"kind":"web","url":"https:\/\/a","localPath":null,"title":"A"},)"
            R"({"kind":"local","url":null,"localPath":"/movies/Film One.mkv","title":"Film One.mkv"}],"active":1})";
        QVERIFY(stored(prefs) == ordered_json::parse(afterOpen));

        // A web tab that opens a file keeps its address beside the path.
        AppTab& web = model->tabs()[0];
        // The kind turns to local and the title follows the file name, replacing "A".
        model->navigate(web, std::nullopt, QStringLiteral("/b.mp4"), QStringLiteral("picker"));
        const std::string webWithFile =
            R"({"kind":"local","url":"https:\/\/a","localPath":"\/b.mp4","title":"b.mp4"})";
        QVERIFY(stored(prefs)["tabs"][0] == ordered_json::parse(webWithFile));
        // A URL wins; `via` goes with the path only.
        model->navigate(web, QStringLiteral("https://c"), std::nullopt, QStringLiteral("picker"));
        QCOMPARE(web.kind, TabKind::web);
        QVERIFY(!web.via);
        // Going to an address leaves the earlier path and its title on the tab, so a web tab may
        // carry both.
        QCOMPARE(web.localPath, QStringLiteral("/b.mp4"));
        QCOMPARE(web.title, QStringLiteral("b.mp4"));

        // Closing the player: back to the start page, gone from the stored list
        // in the same save, with "active" clamped into the stored list.
        model->navigate(model->current(), std::nullopt, QStringLiteral("/c.mkv"), QStringLiteral("library"));
        // The current tab is still index 1 in the model. The stored list leaves out start tabs and
        // shrinks to one entry, so an unclamped "active" of 1 would point past its end.
        model->reset(model->current());
        QCOMPARE(model->current().kind, TabKind::start);
        QCOMPARE(model->current().title, QString());
        QVERIFY(!model->current().localPath);
        // A reset clears path and title but leaves `via` from the last navigation.
        QCOMPARE(model->current().via, QStringLiteral("library"));
        QCOMPARE(stored(prefs)["tabs"].size(), 1u);
        QCOMPARE(stored(prefs)["active"].get<int>(), 0);
        // One signal per operation: four navigations and one reset.
        QCOMPARE(spy.count(), 5);

        model->reset(model->tabs()[0]);
        // Both tabs are start tabs now, so the list is empty and "active" falls back to 0.
        // Comparing the dumped text checks the key order as well.
        QCOMPARE(stored(prefs).dump(), R"({"tabs":[],"active":0})");
    }

    // A stored value that cannot be used is kept aside and no tab is restored.
    void unusableStoredValueIsKeptAside_data() {
        QTest::addColumn<QByteArray>("value");  // the stored JSON value itself
        QTest::newRow("text that is not json") << QByteArray("\"{\\\"tabs\\\":[\"");
        QTest::newRow("not an object") << QByteArray(R"("[1,2]")");
        QTest::newRow("tabs not a list") << QByteArray("\"{\\\"tabs\\\":{}}\"");
        QTest::newRow("not a text") << QByteArray(R"({"tabs":[]})");
    }
    void unusableStoredValueIsKeptAside() {
        QFETCH(QByteArray, value);
        QTemporaryDir dir;
        PreferencesStore prefs(dir.filePath("p.json"));
        const ordered_json raw = ordered_json::parse(value.toStdString());
        // setValue puts any JSON value under the key, which the last row needs: it stores an
        // object where a string is expected.
        prefs.setValue("ov.tabs.v1", raw);
        auto model = QCoro::waitFor(TabsModel::load(prefs));
        QCOMPARE(model->tabs().size(), 1);
        // The copy must equal the original in type as well as content; dumping both sides shows a
        // string with its quotes.
        QCOMPARE(prefs.value("ov.tabs.v1.corrupt").dump(), raw.dump());
        // This save writes a usable list under the main key. The check after it proves that the
        // copy set aside is not overwritten by later saves.
        model->navigate(model->current(), std::nullopt, QStringLiteral("/a.mkv"));
        QCOMPARE(stored(prefs)["tabs"].size(), 1u);
        QCOMPARE(prefs.value("ov.tabs.v1.corrupt").dump(), raw.dump());
    }
};

OV_TEST_MAIN(TestTabs)
#include "test_tabs.moc"

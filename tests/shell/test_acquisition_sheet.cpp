// The acquisition survey sheet in a window against the fake service: short
// scripts of taps and closes, with the steps recorded, the requests sent,
// the sheet's result and the snack they leave. The grab of a sheet with a
// chosen source is written next to this directory's build files.

#include "app/core/i18n/ui_locale.h"
#include "app/core/snack_bar.h"
#include "app/shell/acquisition_sheet.h"
#include "tests/shell/plain_view.h"
#include "tests/support/fake_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtTest>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace {

// The route the fake service answers and the path its requests are counted by are both this one
// string, taken from the client's own constant, so the test follows the client if its path
// changes.
const QString kPath = QString::fromLatin1(AcquisitionApi::kPath);

// Shared between a running survey and the case that waits for it. A shared pointer keeps it alive
// for whichever of the two ends last.
struct Outcome {
    bool done = false;
    bool shown = false;
};

// Both parameters are taken by value, so the coroutine's frame owns them: show() returns while the
// survey is still open, and references to its locals would dangle. show() drops the returned task,
// and QCoro lets the coroutine run on without it.
QCoro::Task<> collect(QCoro::Task<bool> task, std::shared_ptr<Outcome> out) {
    out->shown = co_await std::move(task);
    // Set after `shown`, so a waiter that sees done can read the result.
    out->done = true;
}

QPoint centreOf(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

}  // namespace

class TestAcquisitionSheet : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void scripts_data();
    void scripts();
    void grab();

private:
    // Shows the survey and waits for its form.
    std::shared_ptr<Outcome> show(const QString& trigger, const std::optional<AcquisitionState>& record);
    // Starts at the window's content item and not at the root object, because popups are placed in
    // an overlay beside the root.
    QQuickItem* find(const QString& name) const { return findItem(_view->contentItem(), name); }
    AcquisitionSurveyForm* form() const;
    void tap(const QString& name);
    QStringList steps() const;

    PlainView _window;
    QQuickView* _view = nullptr;
    // One snack bar serves the whole run. It is declared after _window and so destroyed before the
    // view it is placed in.
    std::unique_ptr<SnackBar> _snack;
    std::unique_ptr<FakeService> _service;
    std::shared_ptr<HttpClient> _http;
    // The properties of the survey events of the current case, in the order they were recorded.
    QList<Json> _events;
};

void TestAcquisitionSheet::initTestCase() {
    // The texts are checked in their source form.
    setUiLocale(QStringLiteral("zh-CN"), QStringLiteral("zh-CN"));
    QVERIFY(_window.show(QSize(800, 700)));
    _view = _window.view.get();
    _snack = std::make_unique<SnackBar>();
    _snack->placeIn(_view->rootObject());
}

// A new service per row starts the request count at zero. Hiding the snack matters for rows that
// expect none: "skip from the prompt" compares with an empty text right after a row that leaves
// one.
void TestAcquisitionSheet::init() {
    _service = std::make_unique<FakeService>();
    _http = createHttpClient();
    _events.clear();
    _snack->hide();
}

void TestAcquisitionSheet::cleanup() {
    // Nothing of one case stays open for the next.
    QTRY_VERIFY(!find(QStringLiteral("acquisitionSurvey")));
    // The client is let go before the server it talks to.
    _http.reset();
    _service.reset();
}

std::shared_ptr<Outcome> TestAcquisitionSheet::show(const QString& trigger,
                                                    const std::optional<AcquisitionState>& record) {
    AcquisitionSession session;
    // Read from this case's own service, which init() has just made; a session cannot be carried
    // over to the next row.
    session.origin = _service->baseUrl();
    session.token = [] { return std::optional<QString>(QStringLiteral("tok")); };
    session.http = _http;
    auto api = std::make_shared<AcquisitionApi>(std::move(session));
    auto out = std::make_shared<Outcome>();
    collect(showAcquisitionSurvey(_view->rootObject(), api, record,
                                  [this](const QString& name, const Json& props) {
                                      // Other events are dropped here, so steps() sees the
                                      // survey's events alone. The callback writes into this
                                      // object, which is one more reason for cleanup() to wait
                                      // until the sheet is gone.
                                      if (name == QLatin1String("app_acquisition_survey"))
                                          _events.append(props);
                                  },
                                  trigger),
            out);
    return out;
}

// Gives null while no survey is in the window. The scripts use that both to wait for the form and
// to notice that a tap has closed it.
AcquisitionSurveyForm* TestAcquisitionSheet::form() const {
    QQuickItem* view = find(QStringLiteral("acquisitionSurvey"));
    return view ? view->property("form").value<AcquisitionSurveyForm*>() : nullptr;
}

void TestAcquisitionSheet::tap(const QString& name) {
    // The chips are made again on every change of the form: wait for the
    // new ones to be laid out.
    QQuickItem* item = nullptr;
    // The lookup is repeated on each try, so an item replaced meanwhile is picked up. Its centre
    // must lie inside the window, since a click elsewhere would not reach it.
    QTRY_VERIFY2((item = find(name)) && item->isVisible() && QRect(QPoint(), _view->size()).contains(centreOf(item)),
                 qPrintable(name));
    QTest::qWait(20);
    // Looked up once more after the wait: the chip found above may have been replaced and deleted
    // during those 20 ms.
    QTest::mouseClick(_view, Qt::LeftButton, {}, centreOf(find(name)));
}

QStringList TestAcquisitionSheet::steps() const {
    QStringList out;
    // An event without a step adds an empty entry, which shows up as an extra space once the steps
    // are joined and so fails the comparison.
    for (const Json& event : _events)
        out << QString::fromStdString(event.value("step", ""));
    return out;
}

void TestAcquisitionSheet::scripts_data() {
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("record");   // JSON of the starting record, or ""
    QTest::addColumn<QList<int>>("answers");  // statuses of the survey's answers in order
    QTest::addColumn<QString>("script");   // taps by object name; "frame" closes by the title row
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("sent");     // the requests' bodies as action[:source:detail]
    QTest::addColumn<QString>("snack");

    QTest::newRow("closed from the prompt: dismissed and skipped")
        << "after_cue" << "" << QList<int>{200} << "frame" << "shown dismissed" << "skip" << "";
    // Unlike the row above, closing here sends no request: the "skip" is sent on closing from the
    // prompt, not from the account page.
    QTest::newRow("closed from the account page: dismissed only")
        << "account" << "" << QList<int>{200} << "frame" << "shown dismissed" << "" << "";
    QTest::newRow("a choice then closing sends nothing more")
        << "after_cue" << "" << QList<int>{200} << "acquisition-reddit frame" << "shown saved" << "save:reddit:" << "";
    // The choice was sent but not stored, so closing still counts as dismissed. In the row above
    // the save worked, and closing adds no step.
    QTest::newRow("a failed first choice then closing: dismissed")
        << "account" << "" << QList<int>{500} << "acquisition-reddit frame" << "shown failed dismissed"
        << "save:reddit:" << "";
    QTest::newRow("the selected chip does nothing")
        << "account" << R"({"source":"reddit","detail":"r/x"})" << QList<int>{200}
        << "acquisition-reddit acquisition-done" << "shown" << "" << "";
    // Two requests with one listed status: the chip saves at once and the button saves again, and
    // both must succeed. Both bodies end in an empty detail, which shows that "r/x" did not travel
    // with the new source.
    QTest::newRow("another chip empties the detail")
        << "account" << R"({"source":"reddit","detail":"r/x"})" << QList<int>{200}
        << "acquisition-tiktok acquisition-save" << "shown saved detail_saved" << "save:tiktok: save:tiktok:"
        << "已保存，谢谢";
    QTest::newRow("no thanks after a choice shows the snack")
        << "after_cue" << "" << QList<int>{200} << "acquisition-friend acquisition-done" << "shown saved"
        << "save:friend:" << "已保存，谢谢";
    QTest::newRow("skip from the prompt")
        << "after_cue" << "" << QList<int>{200} << "acquisition-skip" << "shown skipped" << "skip" << "";
    // The first tap meets 503 and the second 200, so the same button must still be there and work
    // after the failure.
    QTest::newRow("a failed skip stays open")
        << "after_cue" << "" << QList<int>{503, 200} << "acquisition-skip acquisition-skip" << "shown failed skipped"
        << "skip skip" << "";
}

void TestAcquisitionSheet::scripts() {
    QFETCH(QString, trigger);
    QFETCH(QString, record);
    QFETCH(QList<int>, answers);
    QFETCH(QString, script);
    QFETCH(QString, steps);
    QFETCH(QString, sent);
    QFETCH(QString, snack);
    QList<FakeAnswer> replies;
    for (int status : answers)
        replies << FakeAnswer::json(status, status == 200 ? Json{{"ok", true}} : Json{{"error", "x"}});
    _service->route("POST", kPath).answers(replies);
    std::optional<AcquisitionState> start;
    // An empty column means no record at all, which is passed on as an empty optional and not as
    // an empty record.
    if (!record.isEmpty())
        start = AcquisitionState::parse(Json::parse(record.toStdString()));

    auto outcome = show(trigger, start);
    QTRY_VERIFY(form());
    for (const QString& word : script.split(u' ', Qt::SkipEmptyParts)) {
        if (word == QLatin1String("frame")) {
            tap(QStringLiteral("sheetClose"));
        } else {
            tap(word);
            // A tap may close the survey, so a missing form is accepted too. Otherwise the request
            // has to end first, or the next tap would reach a form that is still busy.
            QTRY_VERIFY(!form() || !form()->busy());
        }
        if (word == QLatin1String("acquisition-tiktok")) {
            QCOMPARE(form()->detail(), QString());
            QCOMPARE(form()->selected(), QStringLiteral("tiktok"));
        }
        // Holds for the row that starts with 500: after its one request the form shows the text
        // for "http_5xx". The row that taps the selected chip sends nothing and is left out by the
        // count.
        if (word == QLatin1String("acquisition-reddit") && _service->count(kPath) == 1 && answers.first() != 200)
            QCOMPARE(form()->statusText(), AcquisitionSurveyForm::errorText(QStringLiteral("http_5xx")));
    }
    QTRY_VERIFY(outcome->done);
    // True in every row, dismissed ones included: the result tells that the survey was shown, not
    // that an answer was saved.
    QVERIFY(outcome->shown);
    const int expectedRequests = int(sent.split(u' ', Qt::SkipEmptyParts).size());
    QTRY_COMPARE(_service->count(kPath), expectedRequests);
    // The count can match before a surplus request arrives, most plainly when none is expected.
    // The short wait gives such a request time to show up.
    QTest::qWait(50);
    QCOMPARE(_service->count(kPath), expectedRequests);
    QStringList bodies;
    for (const RecordedRequest& request : _service->requests(kPath)) {
        const Json body = request.json();
        QString text = QString::fromStdString(body.value("action", ""));
        // A skip has no source and stays "skip"; a save of reddit with no detail becomes
        // "save:reddit:", with the last colon kept.
        if (body.contains("source"))
            text += u':' + QString::fromStdString(body.value("source", "")) + u':' +
                    QString::fromStdString(body.value("detail", ""));
        bodies << text;
    }
    QCOMPARE(bodies.join(u' '), sent);
    // Needs `this->` because the fetched column `steps` hides the method of the same name.
    QTRY_COMPARE(this->steps().join(u' '), steps);
    for (const Json& event : _events) {
        QCOMPARE(QString::fromStdString(event.value("trigger", "")), trigger);
        if (event.value("step", "") == "failed") {
            QVERIFY(event.contains("action") && event.contains("code") && event.contains("status"));
            QVERIFY(event["status"].get<int>() >= 500);
        }
    }
    // Qualified because plain tr would find QObject's own static function inside this class.
    QCOMPARE(_snack->text(), snack.isEmpty() ? QString() : orvelle::tr(snack));
}

void TestAcquisitionSheet::grab() {
    _service->on("POST", kPath, FakeAnswer::json(200, {{"ok", true}}));
    AcquisitionState start;
    // With a source set in the record the detail field is expected from the start, with no tap
    // needed before the picture.
    start.source = QStringLiteral("youtube");
    start.wanted = QStringLiteral("Turkish dramas");
    auto outcome = show(QStringLiteral("account"), start);
    QTRY_VERIFY(form());
    // Gives the sheet time to finish opening, so the picture shows it at rest.
    QTest::qWait(300);
    QVERIFY(find(QStringLiteral("acquisition-detail"))->isVisible());
    QVERIFY(find(QStringLiteral("acquisition-wanted"))->isVisible());
    const QImage image = _view->grabWindow();
    QVERIFY(!image.isNull());
    QVERIFY(image.save(QDir(QStringLiteral(OV_ACQUISITION_ARTIFACT_DIR)).filePath(QStringLiteral("acquisition-sheet.png"))));
    // Closes the sheet, which cleanup() waits for.
    tap(QStringLiteral("acquisition-done"));
    QTRY_VERIFY(outcome->done);
}

OV_TEST_MAIN_IMPL(QGuiApplication, TestAcquisitionSheet)
#include "test_acquisition_sheet.moc"

// The export control with its real QML view in a window: a real translation
// session whose cues the fake job service already holds, a signed-in auth
// service, the analytics hub sending to the same fake service, and the export
// endpoint of that fake. The save dialog is the real FileDialog where the test
// is about the dialog, and a scripted picker elsewhere.

#include "app/auth/auth_service.h"
#include "app/player/subtitle_export_controls.h"
#include "app/core/base/request_counter.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/preferences.h"
#include "app/extraction/audio_extractor.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/metrics.h"
#include "app/translation/route_gate.h"
#include "app/translation/translation_session.h"
#include "tests/auth/memory_secure_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/quick_items.h"
#include "tests/support/telemetry_rig.h"
#include "tests/support/test_main.h"

#include <QDir>
#include <QPointer>
#include <QFile>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <qcorotask.h>

#include <memory>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Fails with both values dumped as text. ordered_json keeps its keys in insertion order and
// compares them in that order, so an expected object must list its keys as the event does. A
// braced object needs its own parentheses, or the preprocessor splits it at its commas.
#define JSON_COMPARE(actual, expected) \
    QVERIFY2((actual) == (expected), qPrintable(QString::fromStdString((actual).dump() + " != " + (expected).dump())))

namespace {

// One id serves as the cue window's media, the session's media and its route group, so the session
// finds the cues the fake holds.
const QString kMediaId = QStringLiteral("private-content:export-media");
// Stored as the signed-in token and given to the API client too; the first export test searches
// the event bodies for it.
const QString kToken = QStringLiteral("tok-export");
// The text the fake export endpoint returns, whatever format was asked for. Its one cue runs from
// 1 s to 3 s, like the cue given to the job service.
const QByteArray kSrt = "1\n00:00:01,000 --> 00:00:03,000\nHello\n";

// The platform client, noting when it is closed.
class WatchedClient : public HttpClient {
public:
    // The counter is shared with the rig, so it can still be read after the client and the control
    // that made it are gone.
    explicit WatchedClient(std::shared_ptr<int> closes) : _closes(std::move(closes)) {}
    QCoro::Task<HttpResponse> send(HttpRequest request) override { return _inner->send(std::move(request)); }
    void close() override {
        // Every call counts, even a repeated one, so a test expecting 1 also catches a client
        // closed twice.
        ++*_closes;
        _inner->close();
    }

private:
    std::unique_ptr<QtHttpClient> _inner = createHttpClient();
    std::shared_ptr<int> _closes;
};

struct PickerCall {
    QString name;
    QString mimeType;
};

// A picker that answers `location` (none: the user closed it) and notes its calls.
SaveFilePicker answering(std::optional<QUrl> location, std::shared_ptr<QList<PickerCall>> calls) {
    // The coroutine reads its captures from the closure. QCoro tasks start at once and nothing is
    // awaited here, so the body ends while the closure still exists; a co_await placed before
    // these reads would need the closure to live longer.
    return [location, calls](QString name, QString mimeType) -> QCoro::Task<std::optional<QUrl>> {
        calls->append({name, mimeType});
        co_return location;
    };
}

// A signed-in world for one test. Lambdas made here capture `this`, so a rig must stay where it
// was built and outlive the controls that use its inputs.
struct Rig {
    Rig() : jobs(fake), api(QUrl(fake.baseUrl()), {}, std::make_shared<QtHttpClient>(), RuntimePolicy(), kToken),
            extractor(scratch.path(), [](const QString&, const Json&) {}, [](const QString&) {}),
            prefs(home.filePath(QStringLiteral("prefs.json"))), settings(prefs) {
        // The answers must be in place before the load below, which already runs inside this
        // constructor.
        fake.on("GET", "/v1/me", FakeAnswer::json(200, {{"email", "a@b.example"}}));
        fake.on("POST", "/v1/auth/logout", FakeAnswer::json(200, {{"ok", true}}));
        fake.on("POST", "/v1/events", FakeAnswer::json(202, {{"duplicates", 0}}));
        // The window is finished from the start, so the session gets its cue without real media.
        // Media id and language have to match those in makeSession().
        jobs.addDoneWindow(kMediaId, 0, QStringLiteral("en"), {Cue{1.0, 3.0, QStringLiteral("Hello"), std::nullopt}});

        auto state = std::make_shared<MemoryStoreState>();
        // The entry goes under the key AuthService itself computes for this base URL and default
        // origin; under another key the load would find no token.
        state->entries[AuthService::storageKeyFor(fake.baseUrl(), QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN))] =
            kToken;
        AuthService::Options options;
        options.store = std::make_unique<MemorySecureStore>(state);
        auth = std::make_unique<AuthService>(fake.baseUrl(), HttpHeaders{{"X-OV-Client-Kind", "app"}},
                                             std::move(options));
        // Runs the event loop until the load ends, so the service has its stored token before any
        // control is built.
        QCoro::waitFor(auth->load());

        AnalyticsConfig config;
        // The token is fetched through the callback when needed, not copied now, so a later logout
        // shows in what the hub sees.
        fillTelemetryConfig(config, fake.baseUrl(), clock, [this] { return auth->token(); },
                            HttpHeaders{{"X-OV-Client-Kind", "app"}});
        analytics = std::make_unique<Analytics>(std::move(config));
    }

    // The source file is never created: cues come from the fake's finished window, not from audio.
    // The gate is passed as a plain pointer and stays owned by the rig.
    std::unique_ptr<TranslationSession> makeSession(std::optional<QString> sourceLanguage = std::nullopt) {
        TranslationSession::Config config;
        config.mediaId = kMediaId;
        config.mediaSource = home.filePath(QStringLiteral("missing.mp4"));
        config.duration = 30;
        config.routeGroup = kMediaId;
        config.sourceLanguage = std::move(sourceLanguage);
        config.targetLanguage = QStringLiteral("en");
        config.routeGate = &gate;
        return std::make_unique<TranslationSession>(api, &extractor, metrics, std::move(config));
    }

    // The session (made when there is none) has its cues.
    void translate() {
        // An existing session is kept, so a test can install its own first.
        if (!session)
            session = makeSession();
        // At most 200 rounds of 20 ms, about 4 s. The wait runs the event loop, which lets the
        // fake's replies arrive between ticks. Running out of rounds is not reported, so a caller
        // that depends on the cues has to check for them.
        for (int i = 0; i < 200 && !session->hasTranslatedCues(); ++i) {
            session->tick(true, 1.0);
            QTest::qWait(20);
        }
    }

    SubtitleExportControls::Inputs inputs() {
        SubtitleExportControls::Inputs in;
        in.settings = &settings;
        in.auth = auth.get();
        in.analytics = analytics.get();
        in.headers = {{"X-OV-Client-Kind", "app"}};
        // Looked up at each call, so a session made after the control is still found; null until
        // then.
        in.session = [this] { return session.get(); };
        in.attempt = [] { return ControlAttempt{QStringLiteral("att-1"), QStringLiteral("local")}; };
        in.exportSource = QStringLiteral("local");
        // The colon is deliberate input: suggested file names are expected to carry an underscore
        // in its place.
        in.title = [] { return QStringLiteral("My Film: Part 1"); };
        // Each call makes a fresh client, but all of them add to the rig's one counter.
        in.httpClient = [closes = closes] { return std::make_unique<WatchedClient>(closes); };
        return in;
    }

    // Inputs whose save dialog answers `location` (none: closed), noting its calls in `calls`.
    SubtitleExportControls::Inputs picking(std::optional<QUrl> location) {
        // inputs() leaves the picker unset, which is what sends an export to the view's own
        // dialog; setting it here bypasses that dialog.
        SubtitleExportControls::Inputs in = inputs();
        in.picker = answering(std::move(location), calls);
        return in;
    }

    // The results of the finished exports the hub sent.
    QStringList reportedResults() {
        QStringList out;
        // An event without a result adds an empty string instead of being skipped, so it still
        // breaks a list comparison.
        for (const Json& props : sentEvents(QStringLiteral("app_subtitle_export")))
            out << QString::fromStdString(props.value("result", std::string()));
        return out;
    }

    // The events the hub sent, by name.
    QList<Json> sentEvents(const QString& name) {
        // Events may still be queued in the hub; flushing first brings them to the fake. The scan
        // covers all requests so far, so a later call returns earlier events again.
        QCoro::waitFor(analytics->flush());
        QList<Json> out;
        for (const RecordedRequest& request : fake.requests(QStringLiteral("/v1/events"))) {
            // Kept in a named variable because the loop below iterates over a reference into it; a
            // temporary would be gone before the first step.
            const Json body = request.json();
            for (const Json& event : body["events"])
                if (event["n"] == name.toStdString())
                    out << event["p"];
        }
        return out;
    }

    int exportRequests() const {
        int n = 0;
        // Counts by path prefix, since the rest of the path varies with the media. The session's
        // own job traffic falls outside the prefix: tests expect exactly 1 here after translating.
        for (const RecordedRequest& r : fake.requests())
            n += r.path.startsWith(QStringLiteral("/v1/media/")) ? 1 : 0;
        return n;
    }

    void answerExport(FakeAnswer answer) { fake.routePrefix("POST", "/v1/media/").answer(std::move(answer)); }

    // Members are built in this order, whatever the initializer list says, and destroyed in
    // reverse. The folders and the fake precede what uses their paths and address, prefs precedes
    // settings, and session comes after the API client, extractor, metrics and gate it works with,
    // so it goes before them.
    QTemporaryDir home;
    QTemporaryDir scratch;
    FakeService fake;
    FakeJobService jobs;
    OvApiClient api;
    AudioExtractor extractor;
    Metrics metrics;
    RouteGate gate;
    PreferencesStore prefs;
    AppSettings settings;
    FakeClock clock;
    std::unique_ptr<AuthService> auth;
    std::unique_ptr<Analytics> analytics;
    std::unique_ptr<TranslationSession> session;
    std::shared_ptr<int> closes = std::make_shared<int>(0);
    std::shared_ptr<QList<PickerCall>> calls = std::make_shared<QList<PickerCall>>();
};

// The control's view alone in a window.
struct Window {
    // The view only borrows the control, so the control must outlive the window; tests declare it
    // first or reset the window first.
    explicit Window(SubtitleExportControls* controls) {
        // The import path and initial properties must be set before setSource(), which loads the
        // QML and creates the root object with them.
        view.engine()->addImportPath(QStringLiteral("qrc:/"));
        view.setInitialProperties({{QStringLiteral("controls"), QVariant::fromValue(controls)}});
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(720, 560);
        view.setSource(QUrl(QStringLiteral("qrc:/Orvelle/player/SubtitleExportControls.qml")));
        // A broken QML file does not stop the constructor; the errors are printed and the test
        // then fails when it looks for an item.
        for (const QQmlError& e : view.errors())
            qWarning() << e.toString();
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            qWarning("the test window was not exposed");
    }
    QQuickItem* find(const QString& name) const { return findItem(view.contentItem(), name); }
    QQuickView view;
};

}  // namespace

// Each slot builds its own rig, then the controls, then the window, so no state passes between
// tests and destruction runs from the view back to the services.
class TestSubtitleExportControls : public QObject {
    Q_OBJECT

private slots:
    // Qt Quick Controls fixes its style when first loaded, so this has to run before any test
    // opens a window.
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Material")); }

    // Nothing to export yet: disabled, the hint, requests ignored; once the
    // session has cues the button is enabled and the hint goes.
    void withoutCuesNothingExports() {
        Rig rig;
        RequestCounter requests;
        SubtitleExportControls controls(rig.inputs());
        controls.setExportRequest(&requests);
        Window window(&controls);
        QQuickItem* button = window.find(QStringLiteral("exportButton"));
        QQuickItem* line = window.find(QStringLiteral("exportLine"));
        QVERIFY(button && line);
        QVERIFY(!button->isEnabled());
        QCOMPARE(line->property("text").toString(), orvelle::tr(QStringLiteral("翻译出字幕后才能导出")));
        // Asks both ways, through the counter and directly. The pause gives a request sent by
        // mistake time to reach the fake before the count is read.
        requests.increment();
        controls.exportSubtitles();
        QTest::qWait(100);
        QCOMPARE(rig.exportRequests(), 0);

        // A session appears (the settings' change rebuilds without one) and gets its cues.
        rig.session = rig.makeSession();
        rig.settings.setSubtitleMode(SubtitleMode::bilingual);
        // The new session has not been ticked yet, so it holds no cues: having a session is not
        // enough to enable the button.
        QVERIFY(!button->isEnabled());
        rig.translate();
        QVERIFY(rig.session->hasTranslatedCues());
        QTRY_VERIFY(button->isEnabled());
        QCOMPARE(line->property("text").toString(), QString());
        QVERIFY(!line->isVisible());

        // The format choice is 78 px scaled by the text size, within 78..156.
        QQuickItem* format = window.find(QStringLiteral("exportFormat"));
        QCOMPARE(format->width(), 78.0);
        // 78 × 1.5 = 117 lies inside the range. Next, 78 × 3 = 234 is cut to 156, and 78 × 0.5 =
        // 39 is raised to 78.
        controls.setTextScale(1.5);
        QCOMPARE(format->width(), 117.0);
        controls.setTextScale(3);
        QCOMPARE(format->width(), 156.0);
        controls.setTextScale(0.5);
        QCOMPARE(format->width(), 78.0);
    }

    // The real save dialog: the typed name in the chosen folder gets the file.
    void realDialogWritesTheTypedName() {
        Rig rig;
        rig.translate();
        rig.answerExport(FakeAnswer::text(200, kSrt, "application/x-subrip"));
        SubtitleExportControls controls(rig.inputs());
        Window window(&controls);
        // The spy must exist before the export starts, or it could miss the signal.
        QSignalSpy dialogs(&controls, &SubtitleExportControls::saveDialogRequested);
        controls.setFormat(QStringLiteral("vtt"));
        controls.exportSubtitles();
        QTRY_COMPARE(dialogs.size(), 1);
        auto* request = dialogs.first().first().value<SaveFileRequest*>();
        // The view has to have claimed the request; that is how the control's export and the
        // dialog are joined.
        QVERIFY(request && request->taken());
        std::optional<QUrl> chosen;
        // The choice is copied while the signal is delivered, so the checks after the export need
        // not touch the request again.
        connect(request, &SaveFileRequest::finished, this, [&chosen, request] { chosen = request->chosen(); });
        // Made of the title with its colon replaced, the target language and the chosen format.
        QCOMPARE(request->suggestedName(), QStringLiteral("My Film_ Part 1.en.vtt"));
        QCOMPARE(request->nameFilters(), QStringList{QStringLiteral("WebVTT (*.vtt)")});
        // A QPointer turns null when the dialog is deleted, which the Enter key further down may
        // already cause.
        QPointer<QObject> dialog = window.view.contentItem()->findChild<QObject*>(QStringLiteral("exportSaveDialog"));
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->property("visible").toBool());
        // 2 is FileDialog.SaveFile; the open modes would demand an existing file.
        QCOMPARE(dialog->property("fileMode").toInt(), 2);

        QTemporaryDir target;
        dialog->setProperty("currentFolder", QUrl::fromLocalFile(target.path()));
        QQuickItem* field = nullptr;
        // The field is searched for repeatedly because the dialog's content may appear later than
        // the dialog. The inner parentheses keep the assignment as the tested value.
        QTRY_VERIFY((field = findItem(window.view.contentItem(), QStringLiteral("fileNameTextField"))));
        QTRY_VERIFY(field->isVisible());
        field->forceActiveFocus();
        // With the suggested name selected, the first typed key replaces it instead of adding to
        // it.
        QMetaObject::invokeMethod(field, "selectAll");
        for (QChar c : QStringLiteral("typed.vtt"))
            QTest::keyClick(&window.view, c.toLatin1());
        QCOMPARE(field->property("text").toString(), QStringLiteral("typed.vtt"));
        // Enter takes the typed name; the dialog's Save button accepts.
        QTest::keyClick(&window.view, Qt::Key_Return);
        // If Enter already accepted and removed the dialog, the pointer is null and there is
        // nothing left to accept.
        if (dialog)
            QMetaObject::invokeMethod(dialog, "accept");

        QTRY_VERIFY_WITH_TIMEOUT(!controls.busy(), 5000);
        QVERIFY2(chosen, "the dialog chose nothing");
        QCOMPARE(*chosen, QUrl::fromLocalFile(target.filePath(QStringLiteral("typed.vtt"))));
        QCOMPARE(controls.message(), orvelle::tr(QStringLiteral("导出成功")));
        QFile file(target.filePath(QStringLiteral("typed.vtt")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file holds the fake's bytes unchanged, even under a vtt name: with no time offset
        // set, the downloaded text is written as it came.
        QCOMPARE(file.readAll(), kSrt);
        QCOMPARE(window.find(QStringLiteral("exportLine"))->property("text").toString(), orvelle::tr(QStringLiteral("导出成功")));
        QCOMPARE(*rig.closes, 1);
        // The view drops the dialog after use, perhaps only on a later turn of the event loop,
        // hence the retry.
        QTRY_VERIFY(!window.view.contentItem()->findChild<QObject*>(QStringLiteral("exportSaveDialog")));

        const QList<Json> finished = rig.sentEvents(QStringLiteral("app_subtitle_export"));
        QCOMPARE(finished.size(), 1);
        // The mode is the settings' starting one, as this test never changes it; offset is false
        // because no caption offset was stored for the media.
        JSON_COMPARE(finished[0], (Json{{"format", "vtt"}, {"mode", "bilingual"}, {"result", "ok"}, {"offset", false},
                                    {"source", "local"}}));
        const QList<Json> controlEvents = rig.sentEvents(QStringLiteral("app_control"));
        QCOMPARE(controlEvents.size(), 1);
        JSON_COMPARE(controlEvents[0]["action"], Json("subtitle_export"));
        JSON_COMPARE(controlEvents[0]["option"], Json("vtt"));
        JSON_COMPARE(controlEvents[0]["attempt"], Json("att-1"));
        JSON_COMPARE(controlEvents[0]["source"], Json("local"));
        // The token went only in the export's header, never into an event.
        for (const RecordedRequest& r : rig.fake.requests(QStringLiteral("/v1/events")))
            QVERIFY(!r.body.contains(kToken.toUtf8()));
    }

    // Closing the real dialog: no message, reported as cancelled.
    void closedDialogIsCancelled() {
        Rig rig;
        rig.translate();
        rig.answerExport(FakeAnswer::text(200, kSrt));
        SubtitleExportControls controls(rig.inputs());
        Window window(&controls);
        controls.exportSubtitles();
        QObject* dialog = nullptr;
        // The dialog appears only once the download has been answered, so its lookup must be
        // retried.
        QTRY_VERIFY((dialog = window.view.contentItem()->findChild<QObject*>(QStringLiteral("exportSaveDialog"))));
        QTRY_VERIFY(dialog->property("visible").toBool());
        QMetaObject::invokeMethod(dialog, "reject");
        QTRY_VERIFY(!controls.busy());
        QCOMPARE(controls.message(), QString());
        QCOMPARE(window.find(QStringLiteral("exportLine"))->property("text").toString(), QString());
        QCOMPARE(rig.reportedResults(), QStringList{QStringLiteral("cancelled")});
    }

    // A folder that is gone: the message says the folder takes no file, reported as an error, nothing written.
    void failedWriteIsAnError() {
        Rig rig;
        rig.translate();
        rig.answerExport(FakeAnswer::text(200, kSrt));
        // Stored before the export, so that it shows both in the event's offset flag and in the
        // times of the file written later.
        rig.settings.setCaptionTimeOffset(kMediaId, 1.5);
        QTemporaryDir dir;
        // The parent folder "gone" is never created, so the write has to fail although the picker
        // gave a location.
        const QString path = dir.filePath(QStringLiteral("gone/x.srt"));
        SubtitleExportControls::Inputs in = rig.picking(QUrl::fromLocalFile(path));
        SubtitleExportControls controls(std::move(in));
        Window window(&controls);
        controls.exportSubtitles();
        QTRY_VERIFY(!controls.busy());
        QCOMPARE(rig.calls->size(), 1);
        QCOMPARE(rig.calls->first().mimeType, QStringLiteral("application/x-subrip"));
        QCOMPARE(controls.message(), orvelle::tr(QStringLiteral("无法写入这个文件夹，请换一个文件夹保存")));
        QVERIFY(!QFile::exists(path));
        // Neither the missing folder nor a leftover partial file may appear beside the target.
        QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        const QList<Json> finished = rig.sentEvents(QStringLiteral("app_subtitle_export"));
        QCOMPARE(finished.size(), 1);
        JSON_COMPARE(finished[0]["result"], Json("error"));
        JSON_COMPARE(finished[0]["offset"], Json(true));

        // The next export clears the message when it starts; a good one replaces it.
        rig.calls->clear();
        QString written = dir.filePath(QStringLiteral("ok.srt"));
        SubtitleExportControls::Inputs again = rig.picking(QUrl::fromLocalFile(written));
        SubtitleExportControls second(std::move(again));
        second.exportSubtitles();
        // Busy is set before exportSubtitles() returns, so it can be checked without running the
        // event loop.
        QVERIFY(second.busy());
        QCOMPARE(second.message(), QString());
        QTRY_VERIFY(!second.busy());
        QCOMPARE(second.message(), orvelle::tr(QStringLiteral("导出成功")));
        QFile file(written);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The fake still sends 1 s to 3 s; the stored 1.5 s is added on the app's side, giving 2.5
        // s to 4.5 s.
        QCOMPARE(file.readAll(), QByteArray("1\n00:00:02,500 --> 00:00:04,500\nHello\n"));
    }

    // Signing out while the file downloads: cancelled, and no dialog opens.
    void sessionChangeCancels() {
        Rig rig;
        rig.translate();
        // The delay keeps the download open long enough for the logout to happen in the middle of
        // it.
        rig.answerExport(FakeAnswer::text(200, kSrt).after(500ms));
        SubtitleExportControls::Inputs in = rig.picking(QUrl::fromLocalFile(rig.home.filePath("never.srt")));
        SubtitleExportControls controls(std::move(in));
        Window window(&controls);
        controls.exportSubtitles();
        // Logging out before the request has arrived would test a refused start instead of a
        // cancelled download.
        QTRY_COMPARE(rig.exportRequests(), 1);
        QCoro::waitFor(rig.auth->logout());
        QTRY_VERIFY_WITH_TIMEOUT(!controls.busy(), 5000);
        // The picker runs only after a finished download, so a cancelled one must leave its call
        // list empty.
        QVERIFY(rig.calls->isEmpty());
        QCOMPARE(controls.message(), QString());
        QVERIFY(!QFile::exists(rig.home.filePath("never.srt")));
        QCOMPARE(*rig.closes, 1);
        QCOMPARE(rig.reportedResults(), QStringList{QStringLiteral("cancelled")});
        // Signed out, the button still shows but does nothing.
        controls.exportSubtitles();
        QTest::qWait(100);
        QCOMPARE(rig.exportRequests(), 1);
    }

    // The control goes while its export downloads: the export still closes
    // its client and reports, and touches nothing of the control.
    void controlGoneMidExport() {
        Rig rig;
        rig.translate();
        rig.answerExport(FakeAnswer::text(200, kSrt).after(300ms));
        SubtitleExportControls::Inputs in = rig.picking(QUrl::fromLocalFile(rig.home.filePath("never.srt")));
        // Held by pointer so that the test can destroy the control at a chosen moment.
        auto controls = std::make_unique<SubtitleExportControls>(std::move(in));
        auto window = std::make_unique<Window>(controls.get());
        controls->exportSubtitles();
        QTRY_COMPARE(rig.exportRequests(), 1);
        // The window goes first because its view still refers to the control.
        window.reset();
        controls.reset();
        // With the control gone, busy() can't be polled; the rig's shared counter is what still
        // shows the export winding up.
        QTRY_COMPARE_WITH_TIMEOUT(*rig.closes, 1, 5000);
        QVERIFY(rig.calls->isEmpty());
        QCOMPARE(rig.reportedResults(), QStringList{QStringLiteral("cancelled")});
    }

    // While busy, requests, the button and the format choice do nothing; the
    // handler moves to a new counter.
    void busyIgnoresRequestsAndTheHandlerMoves() {
        Rig rig;
        rig.translate();
        rig.settings.setSubtitleMode(SubtitleMode::source);
        rig.answerExport(FakeAnswer::text(200, kSrt).after(300ms));
        // The picker answers as if closed, so the exports here run to their end without writing a
        // file.
        SubtitleExportControls::Inputs in = rig.picking(std::nullopt);
        SubtitleExportControls controls(std::move(in));
        RequestCounter first;
        RequestCounter second;
        controls.setExportRequest(&first);
        Window window(&controls);
        // Raising the counter is itself the request; its handler starts the export.
        first.increment();
        QTRY_VERIFY(controls.busy());
        QVERIFY(!window.find(QStringLiteral("exportFormat"))->isEnabled());
        QVERIFY(!window.find(QStringLiteral("exportButton"))->isEnabled());
        QVERIFY(window.find(QStringLiteral("exportProgress"))->isVisible());
        // Three attempts during one export: a counter request, a direct call and a format change.
        // The counts after it ends show that the first two were dropped, not queued for later.
        first.increment();
        controls.exportSubtitles();
        controls.setFormat(QStringLiteral("vtt"));
        QCOMPARE(controls.format(), QStringLiteral("srt"));
        QTRY_VERIFY_WITH_TIMEOUT(!controls.busy(), 5000);
        QCOMPARE(rig.exportRequests(), 1);
        QCOMPARE(rig.calls->size(), 1);
        // Source mode without a source language names the file "source".
        QCOMPARE(rig.calls->first().name, QStringLiteral("My Film_ Part 1.source.srt"));
        // The loop alone would pass with no export at all; the count of 1 checked above gives it
        // something to test.
        for (const RecordedRequest& r : rig.fake.requests())
            if (r.path.startsWith(QStringLiteral("/v1/media/")))
                QCOMPARE(r.queryValue(QStringLiteral("mode")), QStringLiteral("source"));

        controls.setExportRequest(&second);
        // The old counter must no longer start anything: the count stays at 1 after the pause, and
        // only the new counter brings it to 2.
        first.increment();
        QTest::qWait(100);
        QCOMPARE(rig.exportRequests(), 1);
        second.increment();
        QTRY_COMPARE(rig.exportRequests(), 2);
        // Lets the second export finish before the locals it works with are destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!controls.busy(), 5000);
    }
};

OV_TEST_GUI_MAIN(TestSubtitleExportControls)
#include "test_subtitle_export_controls.moc"

// The service client against the fake service on 127.0.0.1: window lookups,
// audio and track submissions (the uploads decoded by the fake), reused
// audio, job reads, the answer envelope and its error classes, time-outs and
// transport failures, page registration, the container's client chain with
// its watch for maintenance replies, and what must not leak: the token across
// origins, unbounded bodies.

#include "app/core/base/http_client.h"
#include "app/core/base/value_errors.h"
#include "app/root/app_translation_api.h"
#include "ov_protocol/maintenance_watch.h"
#include "ov_protocol/ov_api_client.h"
#include "tests/service_client/service_support.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/fake_service.h"
#include "tests/support/maintenance_replies.h"
#include "tests/support/test_main.h"

#include <QSignalSpy>
#include <QTcpServer>

#include <cmath>
#include <limits>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// The default is window 1 of a 95.5 second medium. With 30 second windows that is the range 30 to
// 60, which the expected query strings and JSON bodies below spell out, so a change to these
// defaults breaks those literals.
WindowQuery query(const QString& mediaId = QStringLiteral("media-1"), std::int64_t index = 1, double duration = 95.5) {
    WindowQuery q;
    q.mediaId = mediaId;
    q.range = windowRange(index, duration);
    q.duration = duration;
    q.tgtLang = QStringLiteral("de");
    return q;
}

// Token and session stay fixed here, so every api() call within one test gets the same stack. The
// upgrade, revision and identity callbacks are left empty, which means the chain has to work
// without them.
AppTranslationApi::Callbacks signedInCallbacks() {
    return {.tokenOf = [] { return QStringLiteral("t1"); },
            .sessionOf = [] { return 0; },
            .policyOf = [] { return RuntimePolicy(); },
            .onUpgradeRequired = {},
            .onRevision = {},
            .identityHeaderOf = {}};
}

// The address carries a token parameter and the title has stray spaces on purpose. The page
// registration test expects both tidied before anything is reported: "?v=1&token=secret" becomes
// "?v=1" and "  A   talk " becomes "A talk".
WindowSource webSource() {
    return WindowSource::forPage(QStringLiteral("web"),
                                 {.pageUrl = QStringLiteral("https://www.example.co.uk/watch?v=1&token=secret"),
                                  .site = QStringLiteral("example.co.uk"),
                                  .title = QStringLiteral("  A   talk ")});
}

// A client of `fake` over the platform client, with a recorder in between.
struct Rig {
    // Member order matters. The job service attaches itself to the fake, the recorder wraps the
    // platform client, and the service client needs the fake's address and the recorder.
    // Destruction runs the other way, so the client goes before the server it talks to.
    FakeService fake;
    FakeJobService jobs{fake};
    std::shared_ptr<QtHttpClient> http = std::make_shared<QtHttpClient>();
    std::shared_ptr<RecordingHttpClient> recorder = std::make_shared<RecordingHttpClient>(http);
    OvApiClient client{QUrl(fake.baseUrl()), testClientHeaders(), recorder, RuntimePolicy(), QStringLiteral("tok-1")};
};

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name, which then runs once per row and reads its columns with QFETCH. The
// column names in the two slots must match exactly.
class TestServiceClient : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test and every data row. The set of registered pages belongs
    // to the process, so without the reset "media-1", registered by an earlier submission, would
    // count as known and later tests would wait in vain for its registration.
    void init() { RegisteredPages::process().clear(); }

    void formatSeconds_data() {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << 30.0 << "30";
        QTest::newRow("half") << 29.5 << "29.5";
        // Negative zero must lose its sign, otherwise the same start of a window could be written
        // in two ways.
        QTest::newRow("negative zero") << -0.0 << "0";
        QTest::newRow("negative whole") << -3.0 << "-3";
        QTest::newRow("millis") << 45.123 << "45.123";
        // Whole numbers are written as plain digits only below 1e15. At the limit itself the
        // exponent form takes over, and the next row pins the last value on the other side.
        QTest::newRow("1e15 is not integer digits") << 1e15 << "1e+15";
        QTest::newRow("just below 1e15") << 999999999999999.0 << "999999999999999";
        QTest::newRow("nan") << std::nan("") << "NaN";
        QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << "-Infinity";
    }
    void formatSeconds() {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        // The namespace is required: inside the class the plain name finds this test slot, which
        // hides the free function and takes no arguments.
        QCOMPARE(orvelle::formatSeconds(seconds), text);
    }

    void addresses_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("jobKey");
        QTest::addColumn<QByteArray>("address");
        // The path of the base address is kept and its trailing slash is not doubled: "/api/" plus
        // "v1/jobs" gives "/api/v1/jobs".
        QTest::newRow("path prefix") << "https://svc.example/api/" << "ab12" << QByteArray("https://svc.example/api/v1/jobs/ab12?waitMs=0");
        QTest::newRow("no path") << "https://svc.example" << "ab12" << QByteArray("https://svc.example/v1/jobs/ab12?waitMs=0");
        // A job key must not be able to add path segments or start a query, so its slash, space
        // and question mark are percent-encoded: "a/b c?" becomes "a%2Fb%20c%3F".
        QTest::newRow("key is one segment") << "https://svc.example" << "a/b c?" << QByteArray("https://svc.example/v1/jobs/a%2Fb%20c%3F?waitMs=0");
    }
    void addresses() {
        QFETCH(QString, base);
        QFETCH(QString, jobKey);
        QFETCH(QByteArray, address);
        auto recorder = std::make_shared<RecordingHttpClient>(std::make_shared<QtHttpClient>());
        OvApiClient client(QUrl(base), {}, recorder, RuntimePolicy(), QString());
        recorder->close();  // nothing leaves the machine; the address is all we look at
        auto task = client.getJob(jobKey, 1s, 0);
        // The call is bound to fail because the recorder is closed, so its outcome is only waited
        // for and not checked. The recorder notes the request even so, which is what the next
        // lines rely on.
        settle(task);
        QCOMPARE(recorder->sent.size(), 1);
        QCOMPARE(recorder->sent.first().url.toEncoded(), address);
    }

    void queryIsFormEncoded() {
        Rig rig;
        WindowQuery q = query(QStringLiteral("a b+c/é"));
        q.srcLang = QStringLiteral("en");
        auto task = rig.client.lookupAudioWindow(q);
        OV_AWAIT_VALUE(result, task);
        Q_UNUSED(result);
        // Query values use form encoding and not the path encoding of job keys: a space becomes
        // "+", a real plus becomes "%2B", the slash "%2F", and é its two UTF-8 bytes "%C3%A9". The
        // comparison is on raw bytes, so the order of the fields is fixed too.
        QCOMPARE(rig.fake.last().query, QByteArray("mediaId=a+b%2Bc%2F%C3%A9&rangeStart=30&rangeEnd=60&duration=95.5"
                                                    "&tgtLang=de&srcLang=en"));
    }

    void lookups_data() {
        QTest::addColumn<bool>("track");
        QTest::addColumn<bool>("done");
        QTest::addColumn<bool>("heldAudio");
        QTest::newRow("audio miss") << false << false << false;
        QTest::newRow("audio miss with audio held") << false << false << true;
        QTest::newRow("audio hit") << false << true << true;
        QTest::newRow("track miss") << true << false << false;
        QTest::newRow("track hit") << true << true << false;
    }
    // Each row prepares the fake first, then sends one lookup. A miss is a normal answer with an
    // empty job and not an error, so the same awaiting code serves hits and misses.
    void lookups() {
        QFETCH(bool, track);
        QFETCH(bool, done);
        QFETCH(bool, heldAudio);
        Rig rig;
        const std::vector<Cue> cues{{31.0, 33.5, QStringLiteral("Hallo"), QStringLiteral("Hello")}};
        QString key;
        if (done)
            key = rig.jobs.addDoneWindow(QStringLiteral("media-1"), 30, QStringLiteral("de"), cues, track);
        if (heldAudio)
            rig.jobs.holdAudio(QStringLiteral("media-1"), 30, QStringLiteral("de"));

        auto task = track ? rig.client.lookupTrackWindow(query()) : rig.client.lookupAudioWindow(query());
        OV_AWAIT_VALUE(result, task);
        QCOMPARE(result.job.has_value(), done);
        // Held audio is reported for audio lookups whether or not a finished job exists: the
        // "audio hit" row expects both. It tells a caller that a reused submission can work
        // without an upload.
        QCOMPARE(result.asrReady, heldAudio && !track);
        // The media id comes back only together with a job; on a miss the field stays empty and
        // does not echo the id that was asked for.
        QCOMPARE(result.resolvedMediaId, done ? std::optional(QStringLiteral("media-1")) : std::nullopt);
        if (done) {
            QCOMPARE(result.job->jobKey, key);
            QCOMPARE(result.job->status, JobStatus::done);
            QCOMPARE(result.job->cues, cues);
        }
        const RecordedRequest sent = rig.fake.last();
        QCOMPARE(sent.method, QByteArray("GET"));
        QCOMPARE(sent.path, track ? QStringLiteral("/v1/window-jobs") : QStringLiteral("/v1/audio-window-jobs"));
        QCOMPARE(sent.header("authorization"), QByteArray("Bearer tok-1"));
        QCOMPARE(sent.header("x-ov-client-kind"), QByteArray("app"));
        QCOMPARE(sent.header("x-ov-client-version"), QByteArray("9.8.7"));
        QCOMPARE(sent.header("x-ov-client-distribution"), QByteArray("mac"));
        // A GET has no body, so it must not announce a content type either.
        QVERIFY(!sent.hasHeader("content-type"));
    }

    void submitAudio() {
        Rig rig;
        // The audio runs from 23 to 62 and so reaches past the window of 30 to 60 on both sides.
        // The window and the audio span are sent as separate pairs of parameters, and the fake
        // should decode 62 - 23 = 39 seconds.
        const WindowUpload upload = testUpload(23, 62);
        auto first = rig.client.submitAudioWindow(query(), upload, webSource());
        OV_AWAIT_VALUE(created, first);
        QVERIFY(created.accepted);
        QCOMPARE(created.jobKey, QStringLiteral("job-1"));

        // Picked by path and not with last(), because the source has a page and its registration
        // may reach the fake after the submission.
        const RecordedRequest sent = rig.fake.requests(QStringLiteral("/v1/audio-window-jobs")).first();
        QCOMPARE(sent.header("content-type"), QByteArray("audio/ogg"));
        QCOMPARE(sent.query, QByteArray("mediaId=media-1&rangeStart=30&rangeEnd=60&duration=95.5&tgtLang=de"
                                         "&audioStart=23&audioEnd=62&sourceHost=web&sourceSite=example.co.uk"));
        QCOMPARE(rig.jobs.uploads().size(), 1);
        QCOMPARE(rig.jobs.uploads().first().error, QString());
        QCOMPARE(rig.jobs.uploads().first().channels, 1);
        // The length is measured from the decoded upload, so it is compared with a tolerance of 25
        // ms instead of exactly.
        QVERIFY(std::fabs(rig.jobs.uploads().first().seconds - 39.0) < 0.025);

        // The same window again: the service already has a job for it.
        auto second = rig.client.submitAudioWindow(query(), upload, webSource());
        OV_AWAIT_VALUE(again, second);
        // A repeated submission is a success, not an error: accepted is false because no new job
        // was made, and the key is that of the existing job, so a caller can poll it just the
        // same.
        QVERIFY(!again.accepted);
        QCOMPARE(again.jobKey, created.jobKey);
    }

    void refusedUploads_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<double>("announcedEnd");
        QTest::newRow("not ogg") << QByteArray("RIFF....WAVEfmt ") << 62.0;
        // The first 2000 bytes still begin like a proper file, so this row is refused only if the
        // fake reads the stream through to its end.
        QTest::newRow("cut short") << testUpload(23, 62).bytes.left(2000) << 62.0;
        // The audio itself is intact and 39 seconds long, but 23 to 63 announces 40 seconds. The
        // mismatch alone has to be enough for a refusal.
        QTest::newRow("span announced wrong") << testUpload(23, 62).bytes << 63.0;
    }
    void refusedUploads() {
        QFETCH(QByteArray, body);
        QFETCH(double, announcedEnd);
        Rig rig;
        WindowUpload upload{body, kWindowUploadContentType, 23, announcedEnd};
        const auto error = apiErrorOf(failureOf(rig.client.submitAudioWindow(query(), upload, WindowSource::local())));
        QVERIFY(error);
        QCOMPARE(error->status(), 400);
        QCOMPARE(error->code(), QStringLiteral("audio_invalid"));
        QCOMPARE(error->action(), RequestErrorAction::clientBug);
        // The fake notes the upload with its decoding error but creates no job. Both checks are
        // needed to show that the refusal came from the audio and that nothing was left behind.
        QVERIFY(!rig.jobs.uploads().first().error.isEmpty());
        QVERIFY(rig.jobs.jobKeys().isEmpty());
    }

    void reusedAudio() {
        Rig rig;
        // Nothing held: the service asks for the audio.
        auto refused = rig.client.submitReusedAudioWindow(query(), WindowSource::local());
        OV_AWAIT_VALUE(none, refused);
        // This refusal arrives as an empty optional and not as an exception, so a caller can go
        // straight on to sending the audio without catching anything.
        QVERIFY(!none.has_value());
        const RecordedRequest sent = rig.fake.last();
        QCOMPARE(sent.method, QByteArray("POST"));
        // The reuse request is the same POST as an upload, marked with reuse=1 and sent without a
        // body or content type. The service has to find the audio by the window alone.
        QVERIFY(sent.body.isEmpty());
        QVERIFY(!sent.hasHeader("content-type"));
        QCOMPARE(sent.queryValue(QStringLiteral("reuse")), QStringLiteral("1"));
        QCOMPARE(sent.queryValue(QStringLiteral("sourceHost")), QStringLiteral("lp"));
        QVERIFY(!sent.hasHeader("x-ov-identity"));  // no identity layer in this rig

        rig.jobs.holdAudio(QStringLiteral("media-1"), 30, QStringLiteral("de"));
        auto accepted = rig.client.submitReusedAudioWindow(query(), WindowSource::local());
        OV_AWAIT_VALUE(result, accepted);
        QVERIFY(result.has_value());
        QVERIFY(result->accepted);
        // The job was accepted although no audio has been uploaded in this test, so it can only
        // have come from the audio held by the service.
        QVERIFY(rig.jobs.uploads().isEmpty());

        // Only "audio_required" means "send the audio".
        rig.jobs.script(JobEndpoint::submitAudio,
                        {FakeJobService::refusal(409, QStringLiteral("audio_coverage_required"))});
        // The status is 409 and the call is the same, yet another code must raise an error with
        // its own action. If it also came back as an empty optional, the caller would take it for
        // a plain request to upload.
        const auto error = apiErrorOf(failureOf(rig.client.submitReusedAudioWindow(query(), WindowSource::local())));
        QVERIFY(error);
        QCOMPARE(error->action(), RequestErrorAction::coverageRequired);
    }

    void submitTrack_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("page");
        QTest::addColumn<QByteArray>("expected");
        // The expected bodies are compared byte for byte, so field order and number format count:
        // rangeStart is written as 30 but rangeEnd as 60.0. The rows also show which source fields
        // survive: "lp" sends neither key nor site, "web" sends both, "youtube" only the key.
        QTest::newRow("local file")
            << "lp" << false
            << QByteArray(R"({"mediaId":"media-1","rangeStart":30,"rangeEnd":60.0,"duration":95.5,"tgtLang":"de",)"
                          R"("sourceHost":"lp","cues":[{"start":31.0,"end":33.0,"text":"Hello"}]})");
        QTest::newRow("web page")
            << "web" << true
            << QByteArray(R"({"mediaId":"media-1","rangeStart":30,"rangeEnd":60.0,"duration":95.5,"tgtLang":"de",)"
                          R"("sourceHost":"web","sourceSite":"example.co.uk","sourceKey":"k1",)"
                          R"("cues":[{"start":31.0,"end":33.0,"text":"Hello"}]})");
        QTest::newRow("site")
            << "youtube" << false
            << QByteArray(R"({"mediaId":"media-1","rangeStart":30,"rangeEnd":60.0,"duration":95.5,"tgtLang":"de",)"
                          R"("sourceHost":"youtube","sourceKey":"k1","cues":[{"start":31.0,"end":33.0,"text":"Hello"}]})");
    }
    void submitTrack() {
        QFETCH(QString, host);
        QFETCH(bool, page);
        QFETCH(QByteArray, expected);
        Rig rig;
        // The cue's third field goes out as "text". The fourth must stay behind, and its wording
        // would show up in the body comparison if it were ever sent.
        const std::vector<Cue> cues{{31.0, 33.0, QStringLiteral("Hello"), QStringLiteral("never sent")}};
        std::optional<WebSourcePage> record;
        if (page)
            record = WebSourcePage{QStringLiteral("https://example.co.uk/watch"), QStringLiteral("Talk")};
        // Every row passes the same key and site, whatever the host. Leaving out the ones that do
        // not apply is therefore the client's work and not the caller's.
        auto task = rig.client.submitTrackWindow(query(), cues, record, host, QStringLiteral("k1"),
                                                 QStringLiteral("example.co.uk"));
        OV_AWAIT_VALUE(result, task);
        QVERIFY(result.accepted);
        const RecordedRequest sent = rig.fake.requests(QStringLiteral("/v1/window-jobs")).first();
        QCOMPARE(sent.body, expected);
        QCOMPARE(sent.header("content-type"), QByteArray("application/json"));
        // Here the window travels in the JSON body, unlike an audio submission, whose body is
        // taken up by the audio and whose window has to go into the query.
        QVERIFY(sent.query.isEmpty());
        QCOMPARE(rig.jobs.job(result.jobKey)->status, JobStatus::pending);
        // The registration is not part of the awaited submission, so it may arrive a little later
        // and the check has to poll for it. Without a page record there is nothing to report and
        // the count stays 0.
        QTRY_COMPARE(rig.jobs.registeredPages().size(), page ? 1 : 0);
    }

    void getJob() {
        Rig rig;
        // The job finishes on its second poll, so the first getJob below must see it running and
        // the second must see it done.
        rig.jobs.completeAfterPolls(2);
        auto submit = rig.client.submitAudioWindow(query(), testUpload(23, 62), WindowSource::local());
        OV_AWAIT_VALUE(submitted, submit);
        auto first = rig.client.getJob(submitted.jobKey, 5s, 20000);
        OV_AWAIT_VALUE(running, first);
        QCOMPARE(running.status, JobStatus::running);
        QCOMPARE(rig.fake.last().queryValue(QStringLiteral("waitMs")), QStringLiteral("20000"));
        auto second = rig.client.getJob(submitted.jobKey, 5s, 0);
        OV_AWAIT_VALUE(done, second);
        QCOMPARE(done.status, JobStatus::done);
        QCOMPARE(done.cues, std::vector<Cue>{FakeJobService::generatedCue(30, QStringLiteral("de"))});
        // Timeout and body cap never reach the server, so they are read from the recorded request.
        // The 5 s given to the call must arrive as 5000 ms, and the cap must be set for every job
        // read, whatever the size of the answer.
        QCOMPARE(rig.recorder->sent.last().timeout, 5000ms);
        QCOMPARE(rig.recorder->sent.last().maxBodyBytes, OvApiClient::kMaxAnswerBytes);
    }

    // How refusals surface: status, code, Retry-After, maintenance and the
    // action a caller takes.
    void refusals_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<QString>("code");
        QTest::addColumn<int>("retryAfterSeconds");  // -1: none
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<int>("action");
        // The actions are kept as int in the table and compared as int at the end of the test.
        const auto retry = int(RequestErrorAction::retry);
        // A body that is not JSON is ignored and the code is made from the status, so 502 becomes
        // "http_502". The caller still gets a service error it can act on, not a decoding error.
        QTest::newRow("html error page") << 502 << QByteArray("<html>Bad gateway</html>") << QByteArray()
                                         << "http_502" << -1 << false << retry;
        // Status 200 is not enough for success: without "ok":true the answer is a refusal. As no
        // error name is given, the code falls back to "http_200".
        QTest::newRow("200 without ok") << 200 << QByteArray(R"({"job":{}})") << QByteArray() << "http_200" << -1
                                        << false << int(RequestErrorAction::clientBug);
        QTest::newRow("ok false with error") << 200 << QByteArray(R"({"ok":false,"error":"nope"})") << QByteArray()
                                             << "nope" << -1 << false << int(RequestErrorAction::clientBug);
        QTest::newRow("rate limited") << 429 << QByteArray(R"({"ok":false,"error":"rate_limited"})")
                                      << QByteArray("7") << "rate_limited" << 7 << false << retry;
        // The same status and header as the row above, but with "server_busy" the 7 seconds are
        // dropped. The error code, not the status, decides whether Retry-After counts.
        QTest::newRow("busy ignores Retry-After") << 429 << QByteArray(R"({"ok":false,"error":"server_busy"})")
                                                  << QByteArray("7") << "server_busy" << -1 << false << retry;
        // A null error counts as no error name, so the status supplies the code. An error of
        // another type, such as a number, is treated as a broken answer instead; see the malformed
        // answers below.
        QTest::newRow("null error") << 503 << QByteArray(R"({"ok":false,"error":null})") << QByteArray()
                                    << "http_503" << -1 << false << retry;
        QTest::newRow("maintenance")
            << 503 << QByteArray(R"({"ok":false,"error":"maintenance","service":"orvelle-maintenance","eta":"2025-06-01T10:00:00+02:00"})")
            << QByteArray() << "maintenance" << -1 << true << int(RequestErrorAction::maintenance);
        QTest::newRow("signed out") << 401 << QByteArray(R"({"ok":false,"error":"unauthorized"})") << QByteArray()
                                    << "unauthorized" << -1 << false << int(RequestErrorAction::reauthenticate);
        QTest::newRow("unknown job") << 404 << QByteArray(R"({"ok":false,"error":"job_not_found"})") << QByteArray()
                                     << "job_not_found" << -1 << false << int(RequestErrorAction::jobNotFound);
        // The byte 0xff can never occur in UTF-8. The whole body is then disregarded, even though
        // the rest of it looks like a JSON object, and the code comes from the status.
        QTest::newRow("not UTF-8 is no body") << 500 << QByteArray("{\"error\":\"\xff\"}") << QByteArray()
                                              << "http_500" << -1 << false << retry;
    }
    void refusals() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QString, code);
        QFETCH(int, retryAfterSeconds);
        QFETCH(bool, maintenance);
        QFETCH(int, action);
        Rig rig;
        FakeAnswer answer = FakeAnswer::text(status, body, "application/json");
        // The header is added only when the row has a value, so the other rows test a missing
        // header and not an empty one.
        if (!retryAfter.isEmpty())
            answer = answer.withHeader("Retry-After", retryAfter);
        rig.jobs.script(JobEndpoint::poll, {answer});
        const auto error = apiErrorOf(failureOf(rig.client.getJob(QStringLiteral("job-x"), 5s, 0)));
        QVERIFY(error);
        QCOMPARE(error->status(), status);
        QCOMPARE(error->code(), code);
        QCOMPARE(error->retryAfter().has_value(), retryAfterSeconds >= 0);
        if (retryAfterSeconds >= 0)
            QCOMPARE(*error->retryAfter(), RetryDuration(std::chrono::seconds(retryAfterSeconds)));
        QCOMPARE(error->maintenance().has_value(), maintenance);
        // The eta is compared as a moment in time: 10:00 at +02:00 is 08:00 UTC.
        if (maintenance)
            QCOMPARE(error->maintenance()->eta, QDateTime(QDate(2025, 6, 1), QTime(8, 0), Qt::UTC));
        QCOMPARE(int(error->action()), action);
    }

    // Answers that break the envelope fail the call with a decoding error,
    // not a service error.
    void malformedAnswers_data() {
        QTest::addColumn<int>("endpoint");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        const auto poll = int(JobEndpoint::poll);
        const auto submit = int(JobEndpoint::submitAudio);
        QTest::newRow("list body") << poll << 200 << QByteArray("[1]");
        // Valid JSON that is not an object breaks the envelope even on an error status. This
        // differs from an HTML error page, which is no JSON at all and gives a service error named
        // after the status.
        QTest::newRow("text body on an error") << poll << 503 << QByteArray("\"down\"");
        QTest::newRow("error of another type") << poll << 500 << QByteArray(R"({"ok":false,"error":5})");
        QTest::newRow("job missing") << poll << 200 << QByteArray(R"({"ok":true})");
        QTest::newRow("job without key") << poll << 200 << QByteArray(R"({"ok":true,"job":{"status":"done"}})");
        QTest::newRow("jobKey missing") << submit << 202 << QByteArray(R"({"ok":true,"status":"pending"})");
        // Status names are matched with their case, so "Done" is unknown and must not pass for
        // "done".
        QTest::newRow("unknown status") << submit << 202 << QByteArray(R"({"ok":true,"jobKey":"j","status":"Done"})");
        QTest::newRow("resolvedMediaId a number")
            << submit << 202 << QByteArray(R"({"ok":true,"jobKey":"j","status":"pending","resolvedMediaId":5})");
    }
    void malformedAnswers() {
        QFETCH(int, endpoint);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        Rig rig;
        rig.jobs.script(JobEndpoint(endpoint), {FakeAnswer::text(status, body, "application/json")});
        const std::exception_ptr error =
            JobEndpoint(endpoint) == JobEndpoint::poll
                ? failureOf(rig.client.getJob(QStringLiteral("job-x"), 5s, 0))
                : failureOf(rig.client.submitAudioWindow(query(), testUpload(23, 62), WindowSource::local()));
        QVERIFY(error);
        // apiErrorOf yields nothing for an error of another kind. The check therefore demands a
        // failure that is not a service error, and prints what it was if the check does not hold.
        QVERIFY2(!apiErrorOf(error), qPrintable(describe(error)));
    }

    void transportFailures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("code");
        QTest::newRow("dropped connection") << "drop" << "network_error";
        QTest::newRow("refused connection") << "refused" << "network_error";
        QTest::newRow("answer too late") << "slow" << "request_timeout";
    }
    void transportFailures() {
        QFETCH(QString, kind);
        QFETCH(QString, code);
        Rig rig;
        QUrl base(rig.fake.baseUrl());
        if (kind == QLatin1String("drop")) {
            // The platform client sends a request once more after a drop.
            rig.jobs.script(JobEndpoint::lookupAudio, QList<FakeAnswer>(2, FakeAnswer::drop()));
        } else if (kind == QLatin1String("slow")) {
            // The answer is held back for 700 ms while the call below waits only 300 ms, so the
            // time-out comes first with a wide margin.
            rig.jobs.script(JobEndpoint::lookupAudio, {FakeJobService::unavailable().after(700ms)});
        } else {
            // Listening briefly makes the system hand out a free port. Once the socket is closed
            // nobody listens there, so a connection to that port is refused at once.
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            base.setPort(closed.serverPort());
            closed.close();
        }
        // A separate client is needed because the refused row changes the address. It shares the
        // rig's platform client, so the failures come from real sockets.
        OvApiClient client(base, {}, rig.http, RuntimePolicy(), QStringLiteral("t"));
        const auto error = apiErrorOf(failureOf(client.lookupAudioWindow(query(), 300ms)));
        QVERIFY(error);
        // Status 0 means that no HTTP answer arrived. The two kinds of failure are told apart by
        // the code, and only a network error carries a message.
        QCOMPARE(error->status(), 0);
        QCOMPARE(error->code(), code);
        QCOMPARE(error->action(), RequestErrorAction::retry);
        QCOMPARE(error->message().has_value(), code == QLatin1String("network_error"));
        // The call gave up after about 300 ms and the answer is due at 700 ms, so another 800 ms
        // takes the test safely past it.
        if (kind == QLatin1String("slow"))
            QTest::qWait(800);  // let the fake finish its late answer before it goes
    }

    void refusesArguments_data() {
        QTest::addColumn<QString>("mediaId");
        QTest::addColumn<bool>("refused");
        QTest::newRow("vod id") << "ov-vod-123" << true;
        // The reserved prefix is found after trimming and regardless of case, so neither spaces
        // nor capitals get such an id through. The next row shows that it counts only at the start
        // of the id.
        QTest::newRow("vod id, spaces and case") << "  OV-Vod-123" << true;
        QTest::newRow("vod later in the id") << "media-ov-vod-1" << false;
    }
    void refusesArguments() {
        QFETCH(QString, mediaId);
        QFETCH(bool, refused);
        Rig rig;
        const std::exception_ptr lookup = failureOf(rig.client.lookupAudioWindow(query(mediaId)));
        const std::exception_ptr track = failureOf(rig.client.submitTrackWindow(
            query(mediaId), {}, std::nullopt, QStringLiteral("lp"), std::nullopt, std::nullopt));
        QCOMPARE(bool(lookup), refused);
        QCOMPARE(bool(track), refused);
        if (refused) {
            QVERIFY(describe(lookup).contains(QStringLiteral("media_identity_invalid")));
            // The refusal happens before anything is sent. An error from the service would look
            // similar to the caller but would leave a request at the fake.
            QCOMPARE(rig.fake.requests().size(), 0);
        }
    }

    void identityHeaderOverride_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("lower") << QByteArray("x-ov-media-identity");
        // Header names do not depend on case in HTTP, so the check must not either; otherwise
        // another spelling would slip past it.
        QTest::newRow("mixed") << QByteArray("X-Ov-Media-IDENTITY");
    }
    void identityHeaderOverride() {
        QFETCH(QByteArray, name);
        try {
            // The constructor itself throws, so a client with such a header never exists. That is
            // why a null HTTP client is enough here.
            OvApiClient(QUrl(QStringLiteral("https://svc.example")), {{name, "x"}}, nullptr, RuntimePolicy(), QString());
            QFAIL("the override was accepted");
        } catch (const ArgumentError& e) {
            QCOMPARE(e.message(), QStringLiteral("identity_header_override"));
        }
    }

    void pagesRegisteredOncePerMedia() {
        Rig rig;
        // Windows 0 and 1 of the same medium, 0 to 30 and 30 to 60, are both new jobs, but the
        // page belongs to the medium and must be reported only for the first.
        for (int i = 0; i < 2; ++i) {
            auto task = rig.client.submitAudioWindow(query(QStringLiteral("media-1"), i), testUpload(i * 30, i * 30 + 30),
                                                     webSource());
            OV_AWAIT_VALUE(result, task);
            QVERIFY(result.accepted);
        }
        // A source without a page reports nothing.
        auto local = rig.client.submitAudioWindow(query(QStringLiteral("media-2")), testUpload(23, 62),
                                                  WindowSource::local());
        OV_AWAIT_VALUE(localResult, local);
        Q_UNUSED(localResult);
        QTRY_COMPARE(rig.jobs.registeredPages().size(), 1);
        // The poll above ends as soon as one page is there. A wrongly sent second report could
        // still be on its way, so the count is checked again after a pause.
        QTest::qWait(50);
        QCOMPARE(rig.jobs.registeredPages().size(), 1);
        const QByteArray reported =
            "{\"mediaId\":\"media-1\",\"pageUrl\":\"https://www.example.co.uk/watch?v=1\",\"title\":\"A talk\"}";
        QCOMPARE(QByteArray::fromStdString(rig.jobs.registeredPages().first().dump()), reported);

        // A failed registration never reaches the caller and is not tried again.
        rig.jobs.script(JobEndpoint::mediaSources, QList<FakeAnswer>(2, FakeAnswer::drop()));
        auto other = rig.client.submitAudioWindow(query(QStringLiteral("media-3")), testUpload(23, 62), webSource());
        OV_AWAIT_VALUE(otherResult, other);
        QVERIFY(otherResult.accepted);
        // The count already stands at 1 from "media-1", so more than 1 means that the report for
        // "media-3" was tried. The pause after it lets the platform client's resend after the drop
        // arrive before the count is noted.
        QTRY_VERIFY(rig.fake.count(QStringLiteral("/v1/media-sources")) > 1);
        QTest::qWait(100);
        const int tries = rig.fake.count(QStringLiteral("/v1/media-sources"));
        auto next = rig.client.submitAudioWindow(query(QStringLiteral("media-3"), 2), testUpload(60, 90), webSource());
        OV_AWAIT_VALUE(nextResult, next);
        QVERIFY(nextResult.accepted);
        QTest::qWait(100);
        QCOMPARE(rig.fake.count(QStringLiteral("/v1/media-sources")), tries);
        // The id stays in the set although its report failed. That is what keeps the next window
        // of the same medium from trying again.
        QVERIFY(RegisteredPages::process().contains(QStringLiteral("media-3")));
    }

    void registeredPagesForgetTheOldest() {
        RegisteredPages pages;
        // The bound is inclusive, so one id more than the capacity goes in: the last add must push
        // out "m0" and leave the size at the limit. Each add returns true because the id is new.
        for (std::size_t i = 0; i <= RegisteredPages::kCapacity; ++i)
            QVERIFY(pages.add(QStringLiteral("m%1").arg(i)));
        QCOMPARE(pages.size(), RegisteredPages::kCapacity);
        QVERIFY(!pages.contains(QStringLiteral("m0")));
        // m0 was evicted: it counts as new again and pushes out m1.
        QVERIFY(!pages.add(QStringLiteral("m1")));
        QVERIFY(pages.add(QStringLiteral("m0")));
        // The refused add of "m1" just before did not make it any younger. Ids leave in the order
        // they came in, not by last use, so "m1" is the next to go.
        QVERIFY(!pages.contains(QStringLiteral("m1")));
        QVERIFY(pages.contains(QStringLiteral("m2")));
    }

    void policyCopiesShareTheClient() {
        Rig rig;
        Json config = Json::parse(R"({"runtime":{"request":{"timeoutMs":1234}}})");
        // The copy gets its own policy but the same HTTP client. Only the copy's timeout changes
        // to 1234 ms; the original keeps 30000 ms.
        OvApiClient copy = rig.client.withPolicy(RuntimePolicy(config));
        QCOMPARE(copy.timeout(), 1234ms);
        QCOMPARE(rig.client.timeout(), 30000ms);
        QVERIFY(!copy.ownsHttpClient());
        QCOMPARE(&copy.httpClient(), &rig.client.httpClient());
        // Closing a copy must not touch the shared client, since the copy does not own it. The
        // lookup that follows proves that even the closed copy can still send.
        copy.close();
        QVERIFY(!rig.recorder->closed);
        auto lookup = copy.lookupAudioWindow(query());
        OV_AWAIT_VALUE(result, lookup);
        Q_UNUSED(result);
        QCOMPARE(rig.recorder->sent.last().timeout, 1234ms);

        rig.client.close();
        QVERIFY(rig.recorder->closed);
        // Once the owner closes the shared client, the copies are cut off too. They fail with an
        // ordinary network error that callers already handle.
        const auto error = apiErrorOf(failureOf(copy.lookupAudioWindow(query())));
        QVERIFY(error);
        QCOMPARE(error->code(), QStringLiteral("network_error"));
    }

    // The bearer token goes to the service's origin only, also when the
    // service redirects.
    void tokenStaysWithItsOrigin_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("crossOrigin");
        QTest::newRow("302 same origin") << 302 << false;
        QTest::newRow("307 same origin") << 307 << false;
        QTest::newRow("302 other origin") << 302 << true;
        QTest::newRow("307 other origin") << 307 << true;
        QTest::newRow("308 other origin") << 308 << true;
    }
    void tokenStaysWithItsOrigin() {
        QFETCH(int, status);
        QFETCH(bool, crossOrigin);
        Rig rig;
        // Both fakes run on the same machine and differ only in their port. That already makes
        // them different origins, so a comparison of host names alone would let the token through.
        FakeService other;
        FakeJobService otherJobs(other);
        FakeService& target = crossOrigin ? other : rig.fake;
        rig.fake.on("GET", QStringLiteral("/v1/jobs/moved"),
                    FakeAnswer::redirect(status, target.url(QStringLiteral("/v1/jobs/job-1?waitMs=0")).toEncoded()));
        (crossOrigin ? otherJobs : rig.jobs).addDoneWindow(QStringLiteral("m"), 0, QStringLiteral("de"), {});

        auto task = rig.client.getJob(QStringLiteral("moved"), 5s, 0);
        OV_AWAIT_VALUE(job, task);
        QCOMPARE(job.status, JobStatus::done);
        // The first job of a fresh fake is "job-1", which is the address the redirect points to.
        // Looking at the target's own requests shows what the followed request carried, not what
        // was first sent.
        const RecordedRequest followed = target.requests(QStringLiteral("/v1/jobs/job-1")).first();
        QCOMPARE(followed.hasHeader("authorization"), !crossOrigin);
        if (!crossOrigin)
            QCOMPARE(followed.header("authorization"), QByteArray("Bearer tok-1"));
    }

    // Bodies are read whole only up to a cap: a huge answer costs neither the
    // memory nor the status.
    void cappedBodies_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("code");
        QTest::newRow("error page") << 502 << "http_502";
        QTest::newRow("upgrade required") << 426 << "http_426";
        QTest::newRow("success") << 200 << "http_200";
    }
    void cappedBodies() {
        QFETCH(int, status);
        QFETCH(QString, code);
        Rig rig;
        // Read whole, this would be valid JSON with "ok":true. Cut at the cap it no longer parses,
        // so the code has to come from the status, and even the 200 row ends as the refusal
        // "http_200".
        const QByteArray huge = "{\"ok\":true,\"pad\":\"" + QByteArray(int(OvApiClient::kMaxAnswerBytes) + 4096, 'x') + "\"}";
        rig.jobs.script(JobEndpoint::poll, {FakeAnswer::text(status, huge, "application/json")});
        const auto error = apiErrorOf(failureOf(rig.client.getJob(QStringLiteral("job-x"), 10s, 0)));
        QVERIFY(error);
        QCOMPARE(error->status(), status);
        QCOMPARE(error->code(), code);
    }

    void platformClientCapsBodies() {
        FakeService fake;
        fake.on("GET", QStringLiteral("/big"), FakeAnswer::text(500, QByteArray(3 * 1024 * 1024, 'y')));
        fake.on("GET", QStringLiteral("/small"), FakeAnswer::text(200, "short"));
        QtHttpClient http;
        HttpRequest request;
        request.url = fake.url(QStringLiteral("/big"));
        // Reaching the cap is not a failure here: the first 1000 bytes are returned with the true
        // status. The same request object is reused below, so the cap also applies to the short
        // body, which must come back complete.
        request.maxBodyBytes = 1000;
        auto big = http.send(request);
        OV_AWAIT_VALUE(capped, big);
        QCOMPARE(capped.status, 500);
        QCOMPARE(capped.body, QByteArray(1000, 'y'));
        request.url = fake.url(QStringLiteral("/small"));
        auto small = http.send(request);
        OV_AWAIT_VALUE(whole, small);
        QCOMPARE(whole.body, QByteArray("short"));
        // Without a cap the body is read whole.
        request.url = fake.url(QStringLiteral("/big"));
        // Zero means no limit, not an empty body.
        request.maxBodyBytes = 0;
        auto uncapped = http.send(request);
        OV_AWAIT_VALUE(full, uncapped);
        QCOMPARE(full.body.size(), 3 * 1024 * 1024);
    }

    // The container's chain: identity on authorised submissions only,
    // upgrade signals reported, a new stack when the token changes.
    void translationApiChain() {
        FakeService fake;
        FakeJobService jobs(fake);
        // The callbacks capture these variables by reference, so the test can sign in again or
        // change the session later on just by assigning to them. They are declared before the api
        // and so outlive it.
        QString token = QStringLiteral("t1");
        int session = 0;
        std::optional<QString> minVersion;
        int upgrades = 0;
        QString revision;
        AppTranslationApi api(QUrl(fake.baseUrl()), testClientHeaders(),
                              {.tokenOf = [&] { return token; },
                               .sessionOf = [&] { return session; },
                               .policyOf = [] { return RuntimePolicy(); },
                               .onUpgradeRequired = [&](std::optional<QString> v) { ++upgrades; minVersion = v; },
                               .onRevision = [&](const QString& r) { revision = r; },
                               .identityHeaderOf = [] { return std::optional<QString>(QStringLiteral("id-abc")); }});

        OvApiClient first = api.api();
        QtHttpClient* firstHttp = api.http();
        QVERIFY(!first.ownsHttpClient());
        QCOMPARE(api.http()->idleTimeout(), 90000ms);
        // As long as token and session stay the same, api() hands out the same stack, so its
        // connections are reused.
        QCOMPARE(&api.api().httpClient(), &first.httpClient());
        QCOMPARE(api.http(), firstHttp);

        auto submit = first.submitAudioWindow(query(), testUpload(23, 62), WindowSource::local());
        OV_AWAIT_VALUE(submitted, submit);
        QVERIFY(submitted.accepted);
        const RecordedRequest posted = fake.requests(QStringLiteral("/v1/audio-window-jobs")).first();
        QCOMPARE(posted.header("x-ov-identity"), QByteArray("id-abc"));
        QCOMPARE(posted.header("authorization"), QByteArray("Bearer t1"));
        QCOMPARE(posted.header("x-ov-client-distribution"), QByteArray("mac"));
        auto lookup = first.lookupAudioWindow(query());
        OV_AWAIT_VALUE(looked, lookup);
        Q_UNUSED(looked);
        // The identity header belongs to submissions only. This lookup uses the same client and
        // the same token and must still go out without it.
        QVERIFY(!fake.last().hasHeader("x-ov-identity"));

        jobs.script(JobEndpoint::poll, {FakeAnswer::json(426, Json{{"error", "app_upgrade_required"}, {"minVersion", "2.1.0"}})
                                            .withHeader("x-ov-config-rev", "rev-9")});
        // The chain reports the upgrade and the revision on the side and does not swallow the
        // answer: the caller still gets the 426 as an error, and the callback runs exactly once.
        const auto refused = apiErrorOf(failureOf(first.getJob(submitted.jobKey, 5s, 0)));
        QVERIFY(refused);
        QCOMPARE(refused->status(), 426);
        QCOMPARE(upgrades, 1);
        QCOMPARE(minVersion, std::optional(QStringLiteral("2.1.0")));
        QCOMPARE(revision, QStringLiteral("rev-9"));

        // A sign-in elsewhere: the old stack is closed, a held copy fails
        // cleanly instead of speaking with the old token.
        token = QStringLiteral("t2");
        OvApiClient second = api.api();
        // The new token is noticed inside api() through the callback; nobody had to announce the
        // change.
        QVERIFY(&second.httpClient() != &first.httpClient());
        const auto stale = apiErrorOf(failureOf(first.lookupAudioWindow(query())));
        QVERIFY(stale);
        QCOMPARE(stale->code(), QStringLiteral("network_error"));
        auto fresh = second.lookupAudioWindow(query());
        OV_AWAIT_VALUE(freshResult, fresh);
        Q_UNUSED(freshResult);
        QCOMPARE(fake.last().header("authorization"), QByteArray("Bearer t2"));

        // Only the session changes now and the token stays "t2". That alone must also lead to a
        // new stack.
        ++session;
        QVERIFY(&api.api().httpClient() != &second.httpClient());
        api.invalidate();
        QVERIFY(api.http() == nullptr);
    }

    // The chain watches every answer for the service's maintenance reply:
    // the real thing raises the notice, near misses raise none, and the
    // caller gets the very answer the platform client gets without the watch.
    void maintenanceReplies_data() { addMaintenanceReplyRows(QDateTime(QDate(2031, 1, 1), QTime(0, 0), QTimeZone::utc())); }
    // The same request goes once through the chain and once through a bare platform client, and
    // the two answers are compared part by part. The extra x-trace header shows that headers the
    // chain has no use for pass through as well.
    void maintenanceReplies() {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QDateTime, eta);
        FakeService fake;
        fake.on("GET", QStringLiteral("/v1/status"),
                FakeAnswer::text(status, body, contentType).withHeader("x-trace", "trace-7"));
        AppTranslationApi api(QUrl(fake.baseUrl()), testClientHeaders(), signedInCallbacks());
        // The notice is shared by the whole process and init() does not reset it. The spy
        // therefore counts changes from here on and does not look at what an earlier row left
        // behind.
        QSignalSpy changes(&maintenanceNotice(), &MaintenanceNotice::changed);

        HttpRequest request;
        request.url = fake.url(QStringLiteral("/v1/status"));
        OvApiClient client = api.api();
        auto wrapped = client.httpClient().send(request);
        OV_AWAIT_VALUE(seen, wrapped);
        QtHttpClient platform;
        auto direct = platform.send(request);
        OV_AWAIT_VALUE(bare, direct);
        QCOMPARE(seen.status, status);
        QCOMPARE(seen.status, bare.status);
        QCOMPARE(seen.reasonPhrase, bare.reasonPhrase);
        QCOMPARE(seen.headers, bare.headers);
        QCOMPARE(seen.body, body);

        // A valid eta in the row marks a reply that must raise the notice. Rows without one are
        // the near misses, for which the count must stay 0.
        const int raised = eta.isValid() ? 1 : 0;
        QCOMPARE(changes.count(), raised);
        if (eta.isValid())
            QCOMPARE(maintenanceNotice().value()->eta, std::optional<QDateTime>(eta));
        // The same reply again changes nothing.
        auto again = client.httpClient().send(request);
        OV_AWAIT_VALUE(repeated, again);
        QCOMPARE(repeated.body, body);
        QCOMPARE(changes.count(), raised);
    }

    // Through the service client: the refusal reaches the caller as before,
    // the notice follows the eta: the same one again changes nothing, any
    // other replaces it.
    void maintenanceNoticeFollowsTheEta() {
        FakeService fake;
        FakeJobService jobs(fake);
        AppTranslationApi api(QUrl(fake.baseUrl()), testClientHeaders(), signedInCallbacks());
        const QString first = QStringLiteral("2032-06-01T10:00:00Z");
        const QString later = QStringLiteral("2032-06-01T12:30:00+02:00");
        auto reply = [](const QString& eta) {
            return FakeAnswer::text(503, maintenanceBody(eta), "application/json; charset=utf-8");
        };
        // The replies are used up in this order, one per lookup, so each pass of the loop below
        // meets the next one.
        jobs.script(JobEndpoint::lookupAudio, {reply(first), reply(first), reply(later)});
        QSignalSpy changes(&maintenanceNotice(), &MaintenanceNotice::changed);
        // The counts add up over the calls: the first reply raises the notice (1), its repeat
        // changes nothing (still 1), the later eta replaces it (2).
        const QList<int> expected{1, 1, 2};
        const OvApiClient client = api.api();
        for (int i = 0; i < expected.size(); ++i) {
            const auto refused = apiErrorOf(failureOf(client.lookupAudioWindow(query())));
            QVERIFY(refused);
            QCOMPARE(refused->status(), 503);
            QVERIFY(refused->maintenance());
            QCOMPARE(changes.count(), expected[i]);
        }
        // 12:30 at +02:00 is 10:30 UTC, half an hour after the first eta. The notice must hold the
        // moment, not the local reading of the clock.
        const QDateTime laterUtc(QDate(2032, 6, 1), QTime(10, 30), QTimeZone::utc());
        QCOMPARE(maintenanceNotice().value()->eta, std::optional<QDateTime>(laterUtc));
    }

    // Bytes that are not the whole body raise nothing: a body cut at the
    // caller's own limit (even when the cut part is a maintenance object),
    // a body over a limit that fails, a body the peer ends early.
    void cutBodiesRaiseNoNotice_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("cut at the caller's limit") << "cut";
        QTest::newRow("over a failing limit") << "fail";
        QTest::newRow("ended by the peer") << "peer";
    }
    void cutBodiesRaiseNoNotice() {
        QFETCH(QString, how);
        FakeService fake;
        // This eta differs from those of the tests above. If the notice already held it, a wrongly
        // accepted body would change nothing and the count of 0 would prove nothing.
        const QByteArray object = maintenanceBody(QStringLiteral("2033-02-03T04:05:06Z"));
        const QByteArray padded = paddedTo(object, object.size() + 200);
        if (how == QLatin1String("peer")) {
            // The header promises 4000 bytes, but the stream closes after the padded object. The
            // client has then seen a complete maintenance object inside an incomplete body, which
            // must count as a failure.
            fake.on("GET", QStringLiteral("/v1/status"),
                    FakeAnswer::from(HttpServerResponse::streamed(
                        503, {{"content-type", "application/json"}, {"content-length", "4000"}},
                        [padded](HttpBodyStream& out) -> QCoro::Task<> {
                            co_await out.write(padded);
                            co_await out.flush();
                            out.close();
                        })));
        } else {
            fake.on("GET", QStringLiteral("/v1/status"), FakeAnswer::text(503, padded, "application/json"));
        }
        AppTranslationApi api(QUrl(fake.baseUrl()), testClientHeaders(), signedInCallbacks());
        QSignalSpy changes(&maintenanceNotice(), &MaintenanceNotice::changed);
        HttpRequest request;
        request.url = fake.url(QStringLiteral("/v1/status"));
        if (how != QLatin1String("peer")) {
            // The limit falls exactly at the end of the object, so the bytes that are kept form a
            // perfect maintenance reply. Only the knowledge that something was cut off can keep
            // the notice from being raised.
            request.maxBodyBytes = object.size();
            // The same limit with two outcomes: "cut" returns the shortened body as a success,
            // "fail" turns the excess into an error.
            request.failOverLimit = how == QLatin1String("fail");
        }
        OvApiClient client = api.api();
        auto sending = client.httpClient().send(request);
        // The outcome depends on the row, so value and error are both taken and examined below,
        // where OV_AWAIT_VALUE would insist on a value.
        const auto result = settle(sending);
        if (how == QLatin1String("cut")) {
            QVERIFY2(result.value, qPrintable(describe(result.error)));
            QCOMPARE(result.value->body, object);
        } else {
            QVERIFY(result.error);
        }
        // A notice raised with some delay would be missed by an immediate check, so the event loop
        // runs a little longer first.
        QTest::qWait(50);
        QCOMPARE(changes.count(), 0);
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so the moc output
// has to be included below; without it the program would not link.
OV_TEST_MAIN(TestServiceClient)
#include "test_service_client.moc"

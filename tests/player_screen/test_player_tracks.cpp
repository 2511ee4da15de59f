// Subtitle tracks in the player, on real libmpv against the fake service:
// generated Matroska files with a text track and an MP4 with a sidecar SRT
// beside it are translated from their cues instead of their audio; a file
// without audio but with a track translates; a broken track is marked and
// the audio is translated instead; a changed declared language rebuilds the
// sidecar under a new id and, when the track for it cannot be used, stops
// translation and tells the user. The caption source picker switches
// between the audio, the sidecar and an imported file; a remembered audio
// track is restored at open. A video whose picture cannot be decoded plays
// its sound, and its windows go on being submitted as the sound plays. The
// pure steps of the screen's track state are checked on made-up tracks.

#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/library.h"
#include "app/player/player_screen.h"
#include "app/player/player_tracks.h"
#include "app/player/session_translation.h"
#include "app/player/source_picker.h"
#include "app/root/app_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/metrics.h"
#include "app/telemetry/translate_attempt.h"
#include "app/translation/translation_session.h"
#include "tests/support/fake_job_service.h"
#include "tests/support/spoken_video.h"
#include "tests/support/test_main.h"

#include <qcorosignal.h>
#include <qcorotask.h>
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <future>
#include <vector>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kSeconds = 45;

bool makeVideo(const QString& path, bool audio, const QStringList& subtitles = {},
               const QStringList& languages = {}) {
    return makeTrackVideo(path, kSeconds, audio, subtitles, languages);
}

// Every service but the sign-in: this screen counts as signed in, and the
// target language counts as chosen. Marks are kept.
class SignedInServices : public ScreenServices {
public:
    explicit SignedInServices(AppServices& app) : _app(app) {
        _metrics.setForward([this](const QString& name, const Json& props) { marks.append({name, props}); });
    }
    Metrics& metrics() const override { return const_cast<Metrics&>(_metrics); }
    PreferencesStore& preferences() const override { return _app.preferences(); }
    AuthService& auth() const override { return _app.auth(); }
    Analytics& analytics() const override { return _app.analytics(); }
    AppSettings& settings() const override { return _app.settings(); }
    Library& library() const override { return _app.library(); }
    AudioExtractor& extractor() const override { return _app.extractor(); }
    OfflineCaptions& offlineCaptions() const override { return _app.offlineCaptions(); }
    DemoSample& demoSample() override { return _app.demoSample(); }
    nlohmann::ordered_json webConfig() const override { return _app.webConfig(); }
    WebSpeedPolicy speed() const override { return _app.speed(); }
    QString targetLanguage() const override { return _app.targetLanguage(); }
    bool canTranslate() const override { return true; }
    bool needsTargetLanguageChoice() const override { return languageUnchosen; }
    OvApiClient api() override { return _app.api(); }

    // Whether a start asks for the target language first.
    bool languageUnchosen = false;
    QList<std::pair<QString, Json>> marks;
    QList<Json> marked(const QString& name) const {
        QList<Json> out;
        for (const auto& [n, props] : marks)
            if (n == name)
                out << props;
        return out;
    }

private:
    AppServices& _app;
    Metrics _metrics;
};

// Hands the pending question its answer.
class Answerer : public QObject {
    Q_OBJECT
signals:
    void answered(const QString& code);
};

EmbeddedTextTrack track(std::int64_t id, std::optional<QString> language, std::vector<TimedText> cues) {
    EmbeddedTextTrack t;
    t.id = id;
    t.language = std::move(language);
    t.cues = std::move(cues);
    return t;
}

}  // namespace

class TestPlayerTracks : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _tone;          // tone and an English text track
    QString _mute;          // no audio, an English text track
    QString _corrupt;       // tone and a text track that is not UTF-8
    QString _busy;          // tone, an English track and a French one over the window budget
    QString _sidecarVideo;  // tone, no text track, "movie.srt" beside it
    FakeService _fake;
    FakeJobService _jobs{_fake};
    std::unique_ptr<AppServices> _app;
    std::unique_ptr<SignedInServices> _services;
    // Where the screens are drawn; they go before the services.
    QQuickWindow _window;
    QQmlEngine _engine;
    QStringList _snacks;
    // Applied to the options of each screen the test opens.
    std::function<void(PlayerScreenOptions&)> _tweak;
    // Applied to the player of each screen the test opens, before it opens.
    std::function<void(OriginPlayer&)> _tweakPlayer;

    // A screen drawn by its view in the test's window, once it has opened.
    struct Shown {
        std::unique_ptr<PlayerScreen> screen;
        std::unique_ptr<QQuickItem> view;  // goes first
        Shown() = default;
        Shown(Shown&&) = default;
        PlayerScreen* operator->() const { return screen.get(); }
        PlayerScreen& operator*() const { return *screen; }
        explicit operator bool() const { return screen && view; }
        ~Shown() {
            view.reset();
            if (screen)
                screen->dispose();
        }
    };

    // Shown once its open has ended, or, with `untilOpenEnds` false, once it
    // has settled its caption sources (a start may still be under way).
    Shown open(const QString& path, bool untilOpenEnds = true) {
        PlayerScreenOptions o;
        o.showSnack = [this](const QString& text) { _snacks << text; };
        o.translation = [](PlayerScreen& screen) -> std::unique_ptr<PlayerTranslation> {
            SessionTranslationOptions t;
            t.signedIn = [] { return true; };
            return std::make_unique<SessionTranslation>(screen, std::move(t));
        };
        if (_tweak)
            _tweak(o);
        Shown shown;
        shown.screen =
            std::make_unique<PlayerScreen>(*_services, PlaybackSource::localFile(path), std::move(o));
        // Without a sound device libmpv would drop the audio track it selected.
        shown.screen->player().setPropertyText(QStringLiteral("ao"), QStringLiteral("null"));
        if (_tweakPlayer)
            _tweakPlayer(shown.screen->player());
        QSignalSpy finished(shown.screen.get(), &PlayerScreen::openFinished);
        QQmlComponent component(&_engine, QUrl(QStringLiteral("qrc:/Orvelle/player/PlayerView.qml")));
        shown.view.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"screen", QVariant::fromValue(shown.screen.get())}})));
        if (!shown.view) {
            qWarning().noquote() << component.errorString();
            return shown;
        }
        shown.view->setParentItem(_window.contentItem());
        shown.view->setSize(_window.size());
        if (untilOpenEnds ? !shown.screen->sourcesSettled() && !finished.wait(30'000)
                          : !QTest::qWaitFor([&] { return shown.screen->sourcesSettled(); }, 30'000))
            shown.view.reset();
        return shown;
    }

    static TranslationSession* session(PlayerScreen& screen) {
        auto* translation = qobject_cast<SessionTranslation*>(screen.translation());
        return translation ? translation->session() : nullptr;
    }

    QList<Json> submissionsOf(const QString& mediaId) const { return _jobs.trackSubmissionsOf(mediaId); }

private slots:
    void initTestCase() {
        qputenv("ORVELLE_SERVICE_ORIGIN", _fake.baseUrl().toUtf8());
        const QString srt = _dir.filePath(QStringLiteral("track.srt"));
        QVERIFY(writeFile(srt, kTrackSrt));
        // The files are made side by side: each ffmpeg run is mostly a wait for one core.
        std::vector<std::future<bool>> making;
        const auto make = [&making](const QString& path, bool audio, const QStringList& subtitles = {},
                                    const QStringList& languages = {}) {
            making.push_back(
                std::async(std::launch::async, [=] { return makeVideo(path, audio, subtitles, languages); }));
        };
        _tone = _dir.filePath(QStringLiteral("tone.mkv"));
        make(_tone, true, {srt}, {"eng"});
        _mute = _dir.filePath(QStringLiteral("mute.mkv"));
        make(_mute, false, {srt}, {"eng"});

        // Text bytes that are not UTF-8, written over a cue's text after muxing.
        const QString marked = _dir.filePath(QStringLiteral("marked.srt"));
        QVERIFY(writeFile(marked, "1\n00:00:01,000 --> 00:00:03,000\nBROKENTEXTHERE\n"));
        _corrupt = _dir.filePath(QStringLiteral("corrupt.mkv"));
        make(_corrupt, true, {marked}, {"eng"});

        // 201 French cues in the first window: more than one window job may carry.
        QByteArray busy;
        for (int i = 0; i < 201; ++i)
            busy += QStringLiteral("%1\n00:00:%2,%3 --> 00:00:%2,%4\nligne %1\n\n")
                        .arg(i + 1)
                        .arg(i / 10, 2, 10, QLatin1Char('0'))
                        .arg(i % 10 * 100, 3, 10, QLatin1Char('0'))
                        .arg(i % 10 * 100 + 50, 3, 10, QLatin1Char('0'))
                        .toUtf8();
        const QString french = _dir.filePath(QStringLiteral("french.srt"));
        QVERIFY(writeFile(french, busy));
        _busy = _dir.filePath(QStringLiteral("busy.mkv"));
        make(_busy, true, {srt, french}, {"eng", "fre"});

        QVERIFY(QDir(_dir.path()).mkdir(QStringLiteral("side")));
        _sidecarVideo = _dir.filePath(QStringLiteral("side/movie.mp4"));
        make(_sidecarVideo, true);
        QVERIFY(writeFile(_dir.filePath(QStringLiteral("side/movie.srt")), kTrackSrt));

        bool made = true;
        for (std::future<bool>& one : making)
            made = one.get() && made;
        QVERIFY(made);
        QVERIFY(spoilText(_corrupt, "BROKENTEXTHERE"));

        _app = QCoro::waitFor(AppServices::create());
        QVERIFY(_app);
        _services = std::make_unique<SignedInServices>(*_app);
        _window.resize(320, 180);
        _window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&_window));
        _engine.addImportPath(QStringLiteral("qrc:/"));
    }

    void cleanupTestCase() {
        _services.reset();
        _app.reset();
    }

    void init() {
        _snacks.clear();
        _tweak = {};
        _tweakPlayer = {};
    }

    // The file's English track goes to the service window by window, cut at
    // 30 s; no audio is captured; the translated cue is drawn.
    void embeddedTrackIsTranslated() {
        const Shown screen = open(_tone);
        QVERIFY(screen);
        QCOMPARE(screen->translateState(), TranslateState::on);
        const PlayerTracks& tracks = screen->tracks();
        QCOMPARE(tracks.embeddedTracks.size(), std::size_t(1));
        QVERIFY(tracks.material);
        const QString expected =
            *screen->baseMediaId() + QStringLiteral(".t") + QString::number(tracks.embeddedTracks.front().id);
        QCOMPARE(screen->mediaId(), std::optional(expected));
        QCOMPARE(tracks.material->language(), std::optional<QString>(QStringLiteral("en")));
        TranslationSession* running = session(*screen);
        QVERIFY(running && running->material());
        QCOMPARE(running->sourceLanguage(), std::optional<QString>(QStringLiteral("en")));
        QVERIFY(screen->canTurnOn());
        QCOMPARE(screen->routeMaterial().section(QLatin1Char('|'), 0, 1),
                 QStringLiteral("track|") + expected);

        QTRY_VERIFY_WITH_TIMEOUT(!submissionsOf(expected).isEmpty(), 30'000);
        // Into the second window, which the session then takes on.
        screen->player().seek(31);
        QTRY_VERIFY_WITH_TIMEOUT(submissionsOf(expected).size() >= 2, 30'000);
        // The muxer may shift every time a little; the cut stays at 30 s.
        const double shift = (tracks.embeddedTracks.front().cues.front().startMs - 1000) / 1000.0;
        QVERIFY(std::abs(shift) < 0.1);
        const auto at = [shift](double seconds) { return QString::number(seconds + shift, 'g', 10); };
        QCOMPARE(
            _jobs.submittedTrackCues(expected, 0),
            (QStringList{at(1) + "-" + at(3) + " Hello from the track", at(29) + "-30 Across the boundary"}));
        QCOMPARE(_jobs.submittedTrackCues(expected, 30),
                 (QStringList{"30-" + at(31) + " Across the boundary",
                              at(40) + "-" + at(42) + " Second window line"}));
        QVERIFY(_jobs.uploads().isEmpty());

        // The service's translation of the first cue is drawn while it lasts.
        screen->pauseByApp();
        const QString target = _services->settings().targetLanguage();
        screen->player().seek(1.5);
        QTRY_COMPARE_WITH_TIMEOUT(screen->cueText(), target + QStringLiteral(": Hello from the track"),
                                  15'000);
        QCOMPARE(screen->cueSourceText(), QStringLiteral("Hello from the track"));
    }

    // Without audio, a text track still translates.
    void trackWithoutAudioTranslates() {
        const Shown screen = open(_mute);
        QVERIFY(screen);
        QVERIFY(!screen->hasAudio());
        QCOMPARE(screen->translateState(), TranslateState::on);
        QVERIFY(_services->marked(QStringLiteral("no_audio_track")).isEmpty());
        QVERIFY(session(*screen) && session(*screen)->material());
    }

    // A track that cannot be read is marked by its kind and the audio is
    // translated instead, with a word that says so.
    void brokenTrackFallsBackToAudio() {
        const qsizetype before = _services->marked(QStringLiteral("track_read_error")).size();
        const Shown screen = open(_corrupt);
        QVERIFY(screen);
        const QList<Json> errors = _services->marked(QStringLiteral("track_read_error"));
        QCOMPARE(errors.size(), before + 1);
        QCOMPARE(errors.last()["kind"].get<std::string>(), std::string("orvelle::FormatError"));
        QVERIFY(screen->tracks().readFailed);
        QVERIFY(!screen->tracks().material);
        QCOMPARE(screen->mediaId(), screen->baseMediaId());
        QCOMPARE(_snacks, QStringList{orvelle::tr(QStringLiteral("音频识别"))});
        QCOMPARE(screen->translateState(), TranslateState::on);
        QVERIFY(session(*screen) && !session(*screen)->material());
    }

    // The SRT beside an MP4 without text tracks is translated under a
    // sidecar id; declaring the video's language rebuilds it under another.
    void sidecarIsTranslatedAndRebuiltForTheLanguage() {
        const Shown screen = open(_sidecarVideo);
        QVERIFY(screen);
        QCOMPARE(screen->translateState(), TranslateState::on);
        QVERIFY(screen->tracks().embeddedTracks.empty());
        QVERIFY(screen->tracks().sidecarMaterial);
        QCOMPARE(screen->tracks().material->name(), QStringLiteral("movie.srt"));
        const QString first = screen->mediaId().value_or(QString());
        QVERIFY2(first.startsWith(QLatin1String("private-sidecar:sidecar-v1:sha256:")), qPrintable(first));
        QTRY_VERIFY_WITH_TIMEOUT(!submissionsOf(first).isEmpty(), 30'000);
        QCOMPARE(_jobs.submittedTrackCues(first, 0),
                 (QStringList{"1-3 Hello from the track", "29-30 Across the boundary"}));

        AppSettings& settings = _services->settings();
        settings.setSourceLanguageFor(videoLanguageKey(screen->libraryKey()), QStringLiteral("en"));
        QTRY_VERIFY_WITH_TIMEOUT(session(*screen) && session(*screen)->mediaId() != first, 10'000);
        const QString second = *screen->mediaId();
        QVERIFY(second.startsWith(QLatin1String("private-sidecar:sidecar-v1:sha256:")));
        QVERIFY(second != first);
        QCOMPARE(session(*screen)->mediaId(), second);
        QCOMPARE(session(*screen)->sourceLanguage(), std::optional<QString>(QStringLiteral("en")));
        QCOMPARE(screen->translateState(), TranslateState::on);
        QTRY_VERIFY_WITH_TIMEOUT(!submissionsOf(second).isEmpty(), 30'000);
        settings.setSourceLanguageFor(videoLanguageKey(screen->libraryKey()), QString());
    }

    // Declaring French picks the French track, which breaks a window's
    // budget: translation stops, the user is told, and the next automatic
    // start waits.
    void unusableTrackForTheLanguageStops() {
        // The service holds every job, so that no cue ends the attempt first.
        _jobs.completeAfterPolls(1'000'000);
        QList<Json> abandoned;
        Analytics& analytics = _services->analytics();
        analytics.setEventObserver([&abandoned](const QString& name, const Json& props) {
            if (name == QLatin1String("app_translate_abandon"))
                abandoned << props;
        });
        const auto restore = qScopeGuard([&] {
            analytics.setEventObserver({});
            _jobs.completeAfterPolls(1);
        });
        const Shown screen = open(_busy);
        QVERIFY(screen);
        QCOMPARE(screen->translateState(), TranslateState::on);
        QVERIFY(screen->translation()->attempt());
        const QString attempt = screen->translation()->attempt()->attempt();
        QCOMPARE(screen->tracks().embeddedTracks.size(), std::size_t(2));
        QCOMPARE(screen->tracks().material->language(), std::optional<QString>(QStringLiteral("en")));

        AppSettings& settings = _services->settings();
        settings.setSourceLanguageFor(videoLanguageKey(screen->libraryKey()), QStringLiteral("fr"));
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateState(), TranslateState::off, 10'000);
        QVERIFY(!screen->translation()->running());
        QCOMPARE(_snacks, QStringList{orvelle::tr(QStringLiteral("字幕文件不可用，请选择其他来源"))});
        QVERIFY(screen->startDeferred());
        // The attempt ends as replaced by another source, not as stopped.
        QCOMPARE(abandoned.size(), qsizetype(1));
        QCOMPARE(QString::fromStdString(abandoned.first().value("attempt", std::string())), attempt);
        QCOMPARE(QString::fromStdString(abandoned.first().value("reason", std::string())),
                 QStringLiteral("switch"));
        settings.setSourceLanguageFor(videoLanguageKey(screen->libraryKey()), QString());
    }

    // The user picks another caption source while the first start's
    // target-language question is open: once answered, the start runs again
    // from the top and the session translates what is chosen now, with one
    // question only.
    void sourceChangedWhileAskingRestarts() {
        Answerer answerer;
        int asked = 0;
        _services->languageUnchosen = true;
        // The audio picked here is remembered for every local file.
        AppSettings& settings = _services->settings();
        const std::optional<RememberedSource> remembered = settings.sourcePreference(QStringLiteral("file"));
        const auto restore = qScopeGuard([&] {
            _services->languageUnchosen = false;
            settings.rememberSource(QStringLiteral("file"), remembered.value_or(RememberedSource::track));
        });
        _tweak = [&](PlayerScreenOptions& o) {
            o.showSourcePicker = [](QQuickItem*, QList<SourcePickerRow>) -> QCoro::Task<std::optional<int>> {
                co_return 0;  // the audio
            };
            o.translation = [&](PlayerScreen& screen) -> std::unique_ptr<PlayerTranslation> {
                SessionTranslationOptions t;
                t.signedIn = [] { return true; };
                t.askTargetLanguage = [&](QStringList) -> QCoro::Task<std::optional<QString>> {
                    ++asked;
                    const QString code = co_await qCoro(&answerer, &Answerer::answered);
                    _services->languageUnchosen = false;
                    co_return code;
                };
                return std::make_unique<SessionTranslation>(screen, std::move(t));
            };
        };
        const Shown screen = open(_sidecarVideo, false);
        QVERIFY(screen);
        auto* translation = qobject_cast<SessionTranslation*>(screen->translation());
        QVERIFY(translation);
        QTRY_VERIFY(translation->askingLanguage());
        QVERIFY(screen->tracks().material);
        const std::optional<QString> sidecarId = screen->mediaId();
        QVERIFY(sidecarId);

        screen->showSourcePicker();
        QTRY_VERIFY(!screen->tracks().material);
        QVERIFY(screen->mediaId() && screen->mediaId() != sidecarId);
        QVERIFY(!session(*screen));
        emit answerer.answered(_services->settings().targetLanguage());
        QTRY_VERIFY(session(*screen));
        QCOMPARE(session(*screen)->mediaId(), *screen->mediaId());
        QVERIFY(!session(*screen)->material());
        QCOMPARE(asked, 1);
        QTRY_COMPARE(screen->translateState(), TranslateState::on);
    }

    // The rebuild on made-up tracks: only a changed language acts; an
    // embedded track is picked again for it; a sidecar is rebuilt under it.
    void refreshOnMadeUpTracks() {
        const QString base = QStringLiteral("private-content:base");
        const std::vector<TimedText> cues{{1000, 2000, QStringLiteral("one")}};
        PlayerTracks tracks;
        tracks.embeddedTracks = {track(2, QStringLiteral("eng"), cues),
                                 track(5, QStringLiteral("jpn"), cues)};
        tracks.material = PlayerTracks::embeddedMaterial(tracks.embeddedTracks[0], base, 60);
        QCOMPARE(tracks.material->id(), base + QStringLiteral(".t2"));
        QCOMPARE(PlayerTracks::embeddedMediaId(tracks.embeddedTracks[1], base, 60),
                 base + QStringLiteral(".t5"));

        QCOMPARE(tracks.refreshEmbeddedLanguage(QString(), base, 60), PlayerTracks::Refresh::kept);
        QCOMPARE(tracks.refreshEmbeddedLanguage(QStringLiteral("ja"), base, 60),
                 PlayerTracks::Refresh::rebuilt);
        QCOMPARE(tracks.material->id(), base + QStringLiteral(".t5"));
        QCOMPARE(tracks.actualSourceLanguage(QStringLiteral("ja")),
                 std::optional<QString>(QStringLiteral("ja")));
        QCOMPARE(tracks.refreshEmbeddedLanguage(QStringLiteral("ja"), base, 60), PlayerTracks::Refresh::kept);

        // A rendition id names web material, whose id comes from the cues.
        const EmbeddedTextTrack web = track(kFirstWebTrackId, QStringLiteral("EN"), cues);
        const TrackMaterial webMaterial = PlayerTracks::embeddedMaterial(web, std::nullopt, 60);
        QCOMPARE(webMaterial.kind(), TrackMaterial::kWeb);
        QCOMPARE(webMaterial.id().size(), 24);
        QCOMPARE(PlayerTracks::embeddedMediaId(web, base, 60), webMaterial.id());

        PlayerTracks side;
        side.sidecarMaterial = sidecarMaterial(base, cues, std::nullopt, QStringLiteral("movie.srt"), 60);
        side.material = side.sidecarMaterial;
        const QString before = side.material->id();
        QCOMPARE(side.refreshEmbeddedLanguage(QStringLiteral("de"), base, 60),
                 PlayerTracks::Refresh::rebuilt);
        QVERIFY(side.material->id() != before);
        QCOMPARE(side.material->id(), side.sidecarMaterial->id());
        QCOMPARE(side.material->language(), std::optional<QString>(QStringLiteral("de")));
        QCOMPARE(side.material->name(), QStringLiteral("movie.srt"));

        // Without material, only the declared language is noted.
        PlayerTracks none;
        QCOMPARE(none.refreshEmbeddedLanguage(QStringLiteral("fr"), base, 60), PlayerTracks::Refresh::kept);
        QCOMPARE(none.declaredLanguage, QStringLiteral("fr"));
        QCOMPARE(none.actualSourceLanguage(QStringLiteral("fr")),
                 std::optional<QString>(QStringLiteral("fr")));
        QCOMPARE(none.actualSourceLanguage(QString()), std::nullopt);
    }

    // ---- caption sources and audio tracks

    // The picker over the MP4 with "movie.srt" beside it offers the audio,
    // the sidecar and the import; audio goes back to the content id and is
    // remembered for every local file; the sidecar goes back to its own id
    // and its cues are submitted under it.
    void pickerSwitchesBetweenAudioAndSidecar() {
        std::optional<int> answer;
        QList<SourcePickerRow> offered;
        _tweak = [&](PlayerScreenOptions& o) {
            o.showSourcePicker = [&](QQuickItem*, QList<SourcePickerRow> rows) -> QCoro::Task<std::optional<int>> {
                offered = rows;
                co_return answer;
            };
        };
        const Shown screen = open(_sidecarVideo);
        QVERIFY(screen);
        const QString sidecar = screen->mediaId().value_or(QString());
        QVERIFY(sidecar.startsWith(QLatin1String("private-sidecar:")));
        QCOMPARE(screen->captionSourceLabel(),
                 std::optional<QString>(orvelle::tr(QStringLiteral("视频字幕")) + " · movie.srt · " +
                                        orvelle::tr(QStringLiteral("自动识别"))));
        const int revision = screen->sourceRevision();

        answer = 0;
        screen->showSourcePicker();
        QTRY_COMPARE_WITH_TIMEOUT(screen->mediaId(), screen->baseMediaId(), 10'000);
        QStringList labels;
        for (const SourcePickerRow& row : offered)
            labels << row.label;
        QCOMPARE(labels, (QStringList{UiText::audioRecognition(), UiText::sidecarSubtitles() + " · movie.srt",
                                      UiText::importSubtitleFile()}));
        QVERIFY(screen->sourceRevision() > revision);
        QCOMPARE(_services->settings().sourcePreference(QStringLiteral("file")),
                 std::optional<RememberedSource>(RememberedSource::asr));
        QTRY_VERIFY_WITH_TIMEOUT(session(*screen) && !session(*screen)->material(), 10'000);
        QCOMPARE(screen->captionSourceLabel(), std::optional<QString>(UiText::audioRecognition()));

        const qsizetype before = submissionsOf(sidecar).size();
        answer = 1;
        screen->showSourcePicker();
        QTRY_COMPARE_WITH_TIMEOUT(screen->mediaId(), std::optional<QString>(sidecar), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(session(*screen) && session(*screen)->material(), 10'000);
        // The service knows the first window: the next one goes out as the
        // video plays into its lead, which speed 4 brings four times sooner.
        screen->applySpeed(4);
        QTRY_VERIFY_WITH_TIMEOUT(submissionsOf(sidecar).size() > before, 30'000);
        // A sidecar is not remembered.
        QCOMPARE(_services->settings().sourcePreference(QStringLiteral("file")),
                 std::optional<RememberedSource>(RememberedSource::asr));
        _services->settings().rememberSource(QStringLiteral("file"), RememberedSource::track);
    }

    // A target language changed while the picker is open drops the choice.
    void languageChangeDropsTheChoice() {
        AppSettings& settings = _services->settings();
        const QString target = settings.targetLanguage();
        const QString other = target == QLatin1String("ja") ? QStringLiteral("ko") : QStringLiteral("ja");
        _tweak = [&](PlayerScreenOptions& o) {
            o.showSourcePicker = [&](QQuickItem*, QList<SourcePickerRow>) -> QCoro::Task<std::optional<int>> {
                settings.setTargetLanguage(other);
                co_return 0;
            };
        };
        const std::optional<RememberedSource> remembered = settings.sourcePreference(QStringLiteral("file"));
        const Shown screen = open(_sidecarVideo);
        QVERIFY(screen);
        const std::optional<QString> before = screen->mediaId();
        screen->showSourcePicker();
        QTest::qWait(300);
        QCOMPARE(screen->mediaId(), before);
        QCOMPARE(settings.sourcePreference(QStringLiteral("file")), remembered);
        settings.setTargetLanguage(target);
    }

    // The import row: the dialog's answer decides. A WebVTT file is
    // translated under a sidecar id of its own; a dialog already up restarts
    // the interrupted translation; a dismissed dialog too; anything that
    // cannot be read as a local subtitle file ends in the snack.
    void importedFile_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("imported");
        QTest::addColumn<bool>("snack");
        QTest::newRow("vtt") << "cues.vtt" << true << false;
        QTest::newRow("already active") << "!already_active" << false << false;
        QTest::newRow("dismissed") << "" << false << false;
        QTest::newRow("other refusal") << "!denied" << false << true;
        QTest::newRow("over 2 MiB") << "big.srt" << false << true;
        QTest::newRow("not UTF-8") << "latin1.srt" << false << true;
        QTest::newRow("not a local file") << "http://example.com/cues.vtt" << false << true;
    }
    void importedFile() {
        QFETCH(QString, answer);
        QFETCH(bool, imported);
        QFETCH(bool, snack);
        QVERIFY(writeFile(_dir.filePath("cues.vtt"),
                          "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nImported line\n\n"
                          "00:00:31.000 --> 00:00:33.000\nLater line\n"));
        QVERIFY(writeFile(_dir.filePath("big.srt"), "1\n00:00:01,000 --> 00:00:02,000\n" +
                                                         QByteArray(2 * 1024 * 1024, 'a') + "\n"));
        QVERIFY(writeFile(_dir.filePath("latin1.srt"), "1\n00:00:01,000 --> 00:00:02,000\ncaf\xe9\n"));
        _tweak = [&](PlayerScreenOptions& o) {
            o.showSourcePicker = [](QQuickItem*, QList<SourcePickerRow> rows) -> QCoro::Task<std::optional<int>> {
                co_return int(rows.size()) - 1;
            };
            o.pickSubtitleFile = [this, answer](QStringList extensions) -> QCoro::Task<std::optional<QUrl>> {
                if (extensions != QStringList{"srt", "vtt"})
                    throw std::runtime_error("unexpected extensions");
                if (answer.startsWith('!'))
                    throw FileDialogError(answer.mid(1));
                if (answer.isEmpty())
                    co_return std::nullopt;
                co_return answer.contains(':') ? QUrl(answer) : QUrl::fromLocalFile(_dir.filePath(answer));
            };
        };
        const Shown screen = open(_sidecarVideo);
        QVERIFY(screen);
        const std::optional<QString> before = screen->mediaId();
        QVERIFY(session(*screen));
        const int generation = screen->startGeneration();
        screen->showSourcePicker();
        if (imported) {
            QTRY_VERIFY_WITH_TIMEOUT(screen->mediaId() != before, 10'000);
            QCOMPARE(screen->tracks().material->name(), QStringLiteral("cues.vtt"));
            QTRY_VERIFY_WITH_TIMEOUT(!submissionsOf(*screen->mediaId()).isEmpty(), 30'000);
            QCOMPARE(_jobs.submittedTrackCues(*screen->mediaId(), 0), QStringList{"1-3 Imported line"});
        } else if (snack) {
            QTRY_COMPARE_WITH_TIMEOUT(_snacks, QStringList{orvelle::tr(QStringLiteral("字幕文件不可用，请选择其他来源"))},
                                      10'000);
            QCOMPARE(screen->translateState(), TranslateState::off);
            QVERIFY(!session(*screen));
        } else {
            // Stopped for the switch, then started again as it was.
            QTRY_VERIFY_WITH_TIMEOUT(screen->startGeneration() > generation + 1 && session(*screen), 10'000);
            QCOMPARE(screen->translateState(), TranslateState::on);
            QCOMPARE(screen->mediaId(), before);
            QVERIFY(_snacks.isEmpty());
        }
    }

    // The panel names the running attempt; a source switch ends it as
    // "switch", the panel's turn-off as "stop". The service holds every job,
    // so no cue ends the attempt first.
    void endedAttemptCarriesTheReason_data() {
        QTest::addColumn<bool>("switchSource");
        QTest::addColumn<QString>("reason");
        QTest::newRow("source switch") << true << "switch";
        QTest::newRow("panel turn-off") << false << "stop";
    }
    void endedAttemptCarriesTheReason() {
        QFETCH(bool, switchSource);
        QFETCH(QString, reason);
        _jobs.completeAfterPolls(1'000'000);
        QList<Json> abandoned;
        Analytics& analytics = _services->analytics();
        analytics.setEventObserver([&abandoned](const QString& name, const Json& props) {
            if (name == QLatin1String("app_translate_abandon"))
                abandoned << props;
        });
        AppSettings& settings = _services->settings();
        const std::optional<RememberedSource> remembered = settings.sourcePreference(QStringLiteral("file"));
        const auto restore = qScopeGuard([&] {
            analytics.setEventObserver({});
            _jobs.completeAfterPolls(1);
            if (remembered)
                settings.rememberSource(QStringLiteral("file"), *remembered);
        });
        _tweak = [](PlayerScreenOptions& o) {
            o.showSourcePicker = [](QQuickItem*, QList<SourcePickerRow>) -> QCoro::Task<std::optional<int>> {
                co_return 0;  // the audio
            };
        };
        const Shown screen = open(_sidecarVideo);
        QVERIFY(screen);
        QTRY_VERIFY_WITH_TIMEOUT(session(*screen) && screen->translation()->attempt(), 10'000);
        const QString id = screen->translation()->attempt()->attempt();
        const std::optional<ControlAttempt> named = screen->panelCallbacks().attempt();
        QVERIFY(named);
        QCOMPARE(named->id, id);
        QCOMPARE(named->source, QStringLiteral("local"));

        if (switchSource)
            screen->showSourcePicker();
        else
            screen->panelCallbacks().turnOff();
        QTRY_VERIFY_WITH_TIMEOUT(!abandoned.isEmpty(), 10'000);
        QCOMPARE(QString::fromStdString(abandoned.first().value("attempt", std::string())), id);
        QCOMPARE(QString::fromStdString(abandoned.first().value("reason", std::string())), reason);
        if (!switchSource)
            QVERIFY(!screen->panelCallbacks().attempt());
    }

    // Two audio tracks: a remembered track 2 is restored at open, libmpv's
    // own pick (track 1) is the default, and the audio route names track 2;
    // choosing track 1 again returns to the plain content id. With one audio
    // track the default is never read.
    void audioTrackChoice() {
        const QString dual = _dir.filePath(QStringLiteral("dual.mkv"));
        QVERIFY(runTool(QStringLiteral("ffmpeg"),
                        {"-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                         QStringLiteral("color=c=blue:s=160x90:r=5:d=%1").arg(kSeconds), "-f", "lavfi", "-i",
                         QStringLiteral("sine=frequency=440:duration=%1").arg(kSeconds), "-f", "lavfi", "-i",
                         QStringLiteral("sine=frequency=660:duration=%1").arg(kSeconds), "-map", "0:v", "-map",
                         "1:a", "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                         "-c:a", "aac", "-t", QString::number(kSeconds), dual}));
        Library& library = _services->library();
        library.touch(dual, LibraryKind::local, std::nullopt, QStringLiteral("dual"));
        library.setAudioTrack(dual, QStringLiteral("2"));

        QStringList controls;
        _tweak = [](PlayerScreenOptions&) {};
        {
            const Shown screen = open(dual);
            QVERIFY(screen);
            QCOMPARE(screen->audioChoice(), std::optional<QString>(QStringLiteral("2")));
            QCOMPARE(screen->defaultAudioTrack(), std::optional<QString>(QStringLiteral("1")));
            const QString base = *screen->baseMediaId();
            QCOMPARE(screen->mediaId(), std::optional<QString>(base + ".a2"));
            QTRY_VERIFY_WITH_TIMEOUT(!_jobs.uploads().isEmpty() &&
                                         _jobs.uploads().last().params.value("mediaId") == base + ".a2",
                                     30'000);
            connect(screen.screen.get(), &PlayerScreen::controlUsed, this,
                    [&controls](const QString& action, const QString& option) { controls << action + ":" + option; });
            MpvTrack first;
            first.id = QStringLiteral("1");
            first.type = QStringLiteral("audio");
            screen->onAudioChoice(first);
            QCOMPARE(screen->mediaId(), std::optional<QString>(base));
            QCOMPARE(library.find(dual)->audioTrackId, std::optional<QString>(QStringLiteral("1")));
            QCOMPARE(controls, QStringList{"audio_track:pick"});
        }
        const Shown single = open(_sidecarVideo);
        QVERIFY(single);
        QCOMPARE(single->audioTracks().size(), qsizetype(1));
        QVERIFY(!single->defaultAudioTrack());
        QVERIFY(!single->audioChoice());
    }

    // libmpv has no decoder for the picture: the screen gives the picture up
    // and plays the sound alone, and the session goes on submitting the
    // windows the sound reaches (the next one is only started while playing).
    void undecodablePictureKeepsSubmittingWindows() {
        const QString video = _dir.filePath(QStringLiteral("undecodable.mp4"));
        QVERIFY(makeVideo(video, true));
        _tweakPlayer = [](OriginPlayer& player) {
            player.setPropertyText(QStringLiteral("vd"), QStringLiteral("no-such-decoder,-"));
        };
        const Shown screen = open(video);
        QVERIFY(screen);
        QTRY_VERIFY_WITH_TIMEOUT(screen->pictureUndecodable(), 20'000);
        QTRY_COMPARE_WITH_TIMEOUT(screen->translateState(), TranslateState::on, 20'000);
        const QString mediaId = screen->mediaId().value_or(QString());
        QVERIFY(!mediaId.isEmpty());
        const auto windowsSent = [&] {
            QSet<int> starts;
            for (const FakeUpload& upload : _jobs.uploads())
                if (upload.params.value("mediaId") == mediaId && upload.error.isEmpty())
                    starts.insert(qRound(upload.params.value("rangeStart").toDouble()));
            return starts;
        };
        QTRY_VERIFY_WITH_TIMEOUT(windowsSent().contains(0), 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(screen->playing(), 10'000);
        QCOMPARE(screen->player().propertyText(QStringLiteral("vid")).value_or(QString()), QStringLiteral("no"));

        // The sound plays on into the second window's lead: it is submitted.
        // Speed 4 brings the lead four times sooner.
        screen->applySpeed(4);
        QTRY_VERIFY2_WITH_TIMEOUT(windowsSent().contains(30),
                                  qPrintable(QStringLiteral("at %1 s, playing %2, %3 windows sent")
                                                 .arg(screen->position())
                                                 .arg(screen->playing())
                                                 .arg(windowsSent().size())),
                                  60'000);
        QVERIFY(screen->pictureUndecodable());
        QVERIFY(screen->playing());
        QCOMPARE(screen->translateState(), TranslateState::on);
    }
};

OV_TEST_GUI_MAIN(TestPlayerTracks)
#include "test_player_tracks.moc"

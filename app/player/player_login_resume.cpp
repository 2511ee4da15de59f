// The player's side of a sign-in asked for to translate. The screen stops at
// a gate (when, and how playback stood), runs the sign-in in the browser,
// and once signed in starts the translation and puts playback back the way
// the user left it: restarted where it was when the video ended meanwhile,
// resumed when it was paused by going to the background. One
// "app_login_resume" report per gate says how it went. The sign-in service's
// changes also reach a screen that never asked: a sign-in elsewhere starts
// the translation that waited for one, a sign-out stops a running one.

#include "app/auth/auth_service.h"
#include "app/auth/sign_in.h"
#include "app/core/app_lifecycle.h"
#include "app/core/base/async.h"
#include "app/core/base/clock.h"
#include "app/core/base/once_signal.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/player_screen.h"
#include "app/player/player_whole_video.h"
#include "app/player/screen_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/ui_friction.h"
#include "app/translation/whole_video_runs.h"

#include <qcorosignal.h>
#include <QDebug>
#include <QPointer>

#include <cmath>

namespace orvelle {

namespace {

using namespace std::chrono_literals;

// How long a replay's seek may take to land before playback is left alone.
constexpr std::chrono::milliseconds kReplaySeekWait{3000};
// A landed seek is within this of its target.
constexpr double kSeekLandedSeconds = 1.0;

}  // namespace

Clock& PlayerScreen::_clock() const {
    return _options.clock ? *_options.clock : Clock::system();
}

QString PlayerScreen::_sourceName() const {
    return _source.isLocal() ? QStringLiteral("local") : QStringLiteral("app_player");
}

bool PlayerScreen::_inFront() const {
    const AppLifecycle* lifecycle = _services.appLifecycle();
    return !lifecycle || lifecycle->state() == AppLifecycleState::resumed;
}

// Playback is busy with something else: the stream ended early, is being
// recovered or was lost, a recovery holds the position to restore, or an
// error is shown.
bool PlayerScreen::_playbackBlocked() const {
    return _endedEarlyShown || _recovery || _streamLost || _recoverAt || _errorText;
}

void PlayerScreen::_watchLifecycle() {
    AppLifecycle* lifecycle = _services.appLifecycle();
    if (!lifecycle)
        return;
    _lifecycleListener = connect(lifecycle, &AppLifecycle::changed, this, [this](AppLifecycleState state) {
        if (_gone())
            return;
        _noteLifecycleForRecovery(state);
        if (state == AppLifecycleState::hidden || state == AppLifecycleState::paused)
            _hiddenAt = _clock().nowMs();
        else if (state == AppLifecycleState::resumed)
            _loginForeground.resumed();
    });
}

QCoro::Task<> PlayerScreen::_login() {
    if (_gone() || signingIn())
        co_return;
    QPointer<PlayerScreen> self(this);
    // What the report needs once the screen may be gone.
    Analytics* analytics = &_services.analytics();
    AuthService* auth = &_services.auth();
    const QString source = _sourceName();
    const std::shared_ptr<LoginResume> resume = _loginResume;

    ControlArgs control;
    control.source = source.toStdString();
    analytics->control(QStringLiteral("translate_gated"), control);

    const qint64 at = resume->gated();
    const auto position = std::chrono::milliseconds(std::llround(std::max(0.0, _player->position()) * 1000));
    _loginPending = LoginGate{at, LoginPlayback{_player->playing(), _player->completed(), position}};

    SignInOptions options;
    options.toTranslate = true;
    LoginOutcome outcome = LoginOutcome::failed;
    try {
        auto signingIn = signIn(viewItem(), *auth, std::move(options));
        outcome = co_await std::move(signingIn);
    } catch (...) {
        qWarning().noquote() << "player sign-in:" << describeError(std::current_exception());
    }

    if (!self || _gone()) {
        // The screen went away during the sign-in: say so once, when it landed.
        if (auth->signedIn()) {
            if (const std::optional<qint64> ms = resume->take())
                analytics->loginResume(source, QStringLiteral("left"), ms);
        }
        co_return;
    }
    if (_friction)
        _friction->login(outcome == LoginOutcome::cancelled, auth->lastPicked());
    if (!_signedIn()) {
        resume->clear();
        _loginPending.reset();
        if (outcome == LoginOutcome::invalid || outcome == LoginOutcome::failed)
            _showSnack(UiText::signInFailed());
    }
    // Signed in: the service's change has reached `_onAuth`, which resumes.
}

void PlayerScreen::_onAuth() {
    if (_gone())
        return;
    const bool signedIn = _signedIn();
    _captions->authChanged(signedIn);
    _captions->refresh();
    if (_loginResume->pending() && signedIn) {
        if (_opened)
            _tasks.start(_resumeAfterLogin(), "player resume after sign-in");
        return;
    }
    if (_translate == TranslateState::needLogin && signedIn)
        _startAfterLogin();
}

void PlayerScreen::_onAuthSessionChanged() {
    if (_gone())
        return;
    // A source choice made under the old session no longer applies.
    ++_languageGeneration;
    // The container closes the old client stack right after this: a session
    // kept on it would only fail and retry, or run under no account.
    const WholeVideoWork* run = _whole->run();
    if ((_translation && _translation->running()) || (run && run->state() == WholeVideoState::running))
        stopTranslation(QStringLiteral("stop"));
    else
        ++_startGeneration;
    if (_signedIn() || _translate == TranslateState::noAudio || _translate == TranslateState::unsupported) {
        if (_translate == TranslateState::preparing)
            _setTranslate(TranslateState::off);
    } else {
        _setTranslate(TranslateState::needLogin);
    }
}

void PlayerScreen::_startAfterLogin() {
    if (_startingAfterLogin)
        return;
    _startingAfterLogin = true;
    QPointer<PlayerScreen> self(this);
    _tasks.start(
        [](QPointer<PlayerScreen> self) -> QCoro::Task<> {
            std::exception_ptr failure;
            try {
                auto starting = self->_startTranslation(true);
                co_await std::move(starting);
            } catch (...) {
                failure = std::current_exception();
            }
            if (self)
                self->_startingAfterLogin = false;
            if (failure)
                std::rethrow_exception(failure);
        }(self),
        "player start after sign-in");
}

QCoro::Task<> PlayerScreen::_resumeAfterLogin() {
    const std::optional<qint64> ms = _loginResume->take();
    if (!ms)
        co_return;
    QPointer<PlayerScreen> self(this);
    Analytics* analytics = &_services.analytics();
    const QString source = _sourceName();

    if (_translate == TranslateState::needLogin) {
        auto starting = _startTranslation(true);
        co_await std::move(starting);
    }
    QString outcome;
    if (!self || _gone())
        outcome = QStringLiteral("left");
    else if (_translation && _translation->running() && _translate == TranslateState::on)
        outcome = QStringLiteral("continued");
    else
        outcome = QStringLiteral("not_started");

    std::optional<QString> replay;
    if (self) {
        std::optional<LoginGate> gate = std::exchange(_loginPending, std::nullopt);
        if (outcome == QLatin1String("continued")) {
            auto replaying = _replayAfterLogin(std::move(gate));
            replay = co_await std::move(replaying);
        }
    }
    analytics->loginResume(source, outcome, ms, std::nullopt, replay);
}

QCoro::Task<std::optional<QString>> PlayerScreen::_replayAfterLogin(std::optional<LoginGate> gate) {
    if (!gate || _gone())
        co_return std::nullopt;
    // Playback already runs.
    if (_player->playing() && !_player->completed())
        co_return std::nullopt;
    // Only a video that played or had ended at the gate is put back.
    if (!gate->playback.playing && !gate->playback.completed)
        co_return std::nullopt;
    QPointer<PlayerScreen> self(this);
    try {
        auto waiting = _loginForeground.wait(_inFront());
        const bool inFront = co_await std::move(waiting);
        if (!inFront || !self || _gone() || !_options.active || !_translation || !_translation->running() ||
            _translate != TranslateState::on)
            co_return std::nullopt;

        const bool hiddenSinceGate = _hiddenAt && *_hiddenAt > gate->at;
        const std::optional<LoginReplay> decision =
            loginReplay(gate->playback, _player->completed(), hiddenSinceGate, _player->playing(),
                        _playbackBlocked(), _durationSeconds);
        if (!decision)
            co_return std::nullopt;
        if (decision->position) {
            auto seeking = _seekForReplay(double(decision->position->count()) / 1000.0);
            const bool landed = co_await std::move(seeking);
            if (!landed || !self || _gone() || !_options.active)
                co_return std::nullopt;
        }
        _player->play();
        co_return decision->action;
    } catch (...) {
        qWarning().noquote() << "player replay after sign-in:" << describeError(std::current_exception());
        co_return std::nullopt;
    }
}

// Seeks and waits until the player stands there and no longer at the end:
// playing from the end would start the video over from its beginning.
QCoro::Task<bool> PlayerScreen::_seekForReplay(double seconds) {
    QPointer<MpvPlayer> player(_player.get());
    const auto landed = [player, seconds] {
        return player && !player->completed() && std::abs(player->position() - seconds) <= kSeekLandedSeconds;
    };
    // Played again after its end: the new playback report starts here, as the
    // playback ticker would start it, and counts the replay's seek and is
    // anchored at its target, so the jump is no stall.
    if (!_playback && player->completed())
        _startPlayback();
    if (_playback)
        _playback->seekIssued(seconds, player->position());
    player->seek(seconds);
    if (landed())
        co_return true;
    OnceSignal once;
    const auto check = [&once, landed] {
        if (landed())
            once.fire();
    };
    connect(player, &MpvPlayer::positionChanged, &once, check);
    connect(player, &MpvPlayer::completedChanged, &once, check);
    connect(player, &MpvPlayer::disposing, &once, [&once] { once.fire(); });
    once.fireAfter(kReplaySeekWait, {});
    co_await qCoro(&once, &OnceSignal::fired);
    co_return landed();
}

}  // namespace orvelle

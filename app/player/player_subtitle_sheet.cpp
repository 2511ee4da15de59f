// The caption panel's side of the player screen: opening it for the user
// (the side panel outside full screen, the subtitle sheet in it), the
// callbacks through which the panel reads and drives translation in either
// host, the menu's export command, and the stop of translation.

#include "app/core/base/async.h"
#include "app/core/base/request_counter.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/screen_services.h"
#include "app/player/subtitle_export_source.h"
#include "app/telemetry/translate_attempt.h"

#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace orvelle {

namespace {

// The ready-made answers of the turnOn callback: a text is the notice to show, nullopt means there
// is nothing to say.
QCoro::Task<std::optional<QString>> noSession() { co_return UiText::detectingVideo(); }
QCoro::Task<std::optional<QString>> noNotice() { co_return std::nullopt; }

}  // namespace

// Joins target and declared source into one comparable key: target "en" with source "ja" gives
// "en|ja", and an undeclared source leaves "en|".
QString PlayerScreen::languages() const {
    return _services.settings().targetLanguage() + QLatin1Char('|') + _declaredSourceLanguage();
}

void PlayerScreen::stopTranslation(const QString& reason) {
    if (_gone())
        return;
    // A notice about the translation that stops would outlive what it speaks of.
    if (_page)
        _page->noticeSnack().close();
    ++_startGeneration;
    ++_languageGeneration;
    if (_translation) {
        // The attempt ends with the caller's reason before the stop would end it as a plain stop.
        _translation->abandonAttempt(reason);
        _translation->stop();
    }
    _sourceChanged();
}

void PlayerScreen::openSubtitleSheet() {
    if (_gone())
        return;
    emit subtitleSheetRequested();
    _tasks.start(_openSubtitleSheet(), "player subtitle sheet");
}

QCoro::Task<> PlayerScreen::_openSubtitleSheet() {
    // Outside full screen the panel is opened by a toggle, so it is called only while the panel is
    // closed; a second request would otherwise close it.
    if (!_fullscreen) {
        if (!_page->panelOpen())
            _page->toggleDesktopPanel(QStringLiteral("button"));
        co_return;
    }
    const auto& show = _page->hooks().showSubtitleSheet;
    if (!show || _sheetOpen)
        co_return;
    // The sheet stays open across a suspension in which this screen can be destroyed, so `self` is
    // tested before any member is touched again.
    QPointer<PlayerScreen> self(this);
    _sheetOpen = true;
    emit sheetOpenChanged();
    _captions->update();
    _captions->refresh();
    // The exception is held back until the flag is lowered; rethrown at once, it would leave
    // _sheetOpen true and the check above would refuse every later sheet.
    std::exception_ptr failure;
    try {
        auto showing = show(viewItem(), panelCallbacks());
        co_await std::move(showing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && !_gone()) {
        _sheetOpen = false;
        emit sheetOpenChanged();
        _captions->update();
        _captions->refresh();
    }
    // `failure` lives in the coroutine frame, so it can still be rethrown when the screen itself
    // is gone.
    if (failure)
        std::rethrow_exception(failure);
}

// Judges success by whether a session exists once the start has finished; without one the panel
// gets the detecting text as its notice.
QCoro::Task<std::optional<QString>> PlayerScreen::_turnOnFromPanel() {
    QPointer<PlayerScreen> self(this);
    auto starting = _startTranslation(false);
    co_await std::move(starting);
    if (!self || _gone() || !_translation || !_translation->session())
        co_return UiText::detectingVideo();
    co_return std::nullopt;
}

// Both conditions count, so a needLogin state that outlasts the sign-in no longer asks for one.
bool PlayerScreen::_needsSignIn() const { return _translate == TranslateState::needLogin && !_signedIn(); }

void PlayerScreen::_onPanelLanguages() {
    if (_gone() || !_sourcesSettled)
        return;
    // A session started with "en|ja" is left running when the choice is again "en|ja"; another
    // pair, or no session at all, goes on to a start.
    if (_translation && _translation->session() && _translation->sessionLanguages() == languages())
        return;
    _tasks.start(_startTranslation(true), "player start for new languages");
}

// The lambdas hold a QPointer instead of `this`, so a panel that outlives the screen gets empty
// answers. Those that act on the screen also require that it is not _gone().
PlayerPanelCallbacks PlayerScreen::panelCallbacks() {
    QPointer<PlayerScreen> self(this);
    auto alive = [self] { return self && !self->_gone(); };
    PlayerPanelCallbacks callbacks;
    callbacks.attempt = [self]() -> std::optional<ControlAttempt> {
        const TranslateAttempt* attempt = self && self->_translation ? self->_translation->attempt() : nullptr;
        if (!attempt)
            return std::nullopt;
        return ControlAttempt{attempt->attempt(), attempt->source()};
    };
    callbacks.title = [self] { return self ? self->title() : QString(); };
    callbacks.folder = [self] {
        if (!self || !self->_source.isLocal() || self->_source.location.isEmpty())
            return QString();
        return QFileInfo(self->_source.location).absolutePath();
    };
    callbacks.session = [self]() -> TranslationSession* {
        return self && self->_translation ? self->_translation->session() : nullptr;
    };
    callbacks.mediaId = [self] { return self ? self->_mediaId : std::nullopt; };
    // The running session's own source language comes first; when that is empty or nothing runs,
    // the track's language or the declared one answers.
    callbacks.sourceLanguage = [self]() -> std::optional<QString> {
        if (!self)
            return std::nullopt;
        if (self->_translation && self->_translation->session()) {
            const QString running = self->_translation->captionLanguages().source;
            if (!running.isEmpty())
                return running;
        }
        return self->actualSourceLanguage();
    };
    callbacks.translating = [self] { return self && self->_translation && self->_translation->session(); };
    // The lambda is no coroutine itself: it picks a task and returns it, so its captures are not
    // needed after the call.
    callbacks.turnOn = [self]() -> QCoro::Task<std::optional<QString>> {
        if (!self || self->_gone())
            return noSession();
        // Signed out, turning translation on is signing in: the sign-in
        // resume then starts the translation.
        if (self->_needsSignIn()) {
            self->signInToTranslate();
            return noNotice();
        }
        return self->_turnOnFromPanel();
    };
    callbacks.turnOff = [self, alive] {
        if (alive())
            self->stopTranslation(QStringLiteral("stop"));
    };
    // Mirrors the two ways turnOn can go: a start that is possible now, or a missing sign-in,
    // unless one is already under way.
    callbacks.canTurnOn = [self, alive] {
        return alive() && (self->canTurnOn() || (self->_needsSignIn() && !self->signingIn()));
    };
    callbacks.languagesChanged = [self, alive] {
        if (alive())
            self->_onPanelLanguages();
    };
    callbacks.chooseSource = [self, alive] {
        if (alive())
            self->showSourcePicker();
    };
    callbacks.sourceLabel = [self] { return self ? self->captionSourceLabel() : std::nullopt; };
    callbacks.sourceRevision = [self] { return self ? self->_sourceRevision : 0; };
    callbacks.sourceChanges = _panelChanges;
    // Computed once here, unlike the lambdas above: callbacks built earlier keep the key of the
    // _libraryKey they were built with.
    callbacks.languageKey = videoLanguageKey(_libraryKey);
    callbacks.exportSource = subtitleExportSourceFor(&_source);
    callbacks.friction = _friction.get();
    return callbacks;
}

void PlayerScreen::exportFromMenu() {
    if (_gone() || _fullscreen || !_translation || !_translation->session())
        return;
    _page->showDesktopPanel();
    // Created on first use and parented to the screen, which deletes it.
    if (!_exportRequests)
        _exportRequests = new RequestCounter(this);
    // The panel just shown builds its export controls with the next frame.
    QPointer<PlayerScreen> self(this);
    auto raise = [self] {
        if (self && !self->_gone() && self->_exportRequests)
            self->_exportRequests->increment();
    };
    QQuickWindow* window = _viewItem ? _viewItem->window() : nullptr;
    // An unexposed window may never swap a frame, so the request then goes out on the next event
    // loop turn instead.
    if (window && window->isExposed()) {
        // Single shot, or each later frame would raise another export request. With `this` as
        // context the lambda runs in the screen's thread even if the signal comes from the render
        // thread.
        connect(window, &QQuickWindow::frameSwapped, this, raise, Qt::SingleShotConnection);
        // An idle scene draws nothing by itself; asking for a frame makes sure the signal comes.
        window->update();
    } else {
        QTimer::singleShot(0, this, raise);
    }
}

}  // namespace orvelle

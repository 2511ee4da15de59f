/*
 * Turns clicks, keys, wheel turns and menu choices on the desktop player page into calls on a
 * PlayerScreen, and holds the page's own state: the side panel flags and the queue of snack bars.
 * Key presses reach DesktopPlayerShortcuts, are mapped by desktopPlayerKey and run through runKey.
 * Signals from the screen are passed on as the page's change signals, and publishMenuCommands
 * rebuilds the menu's command set from the screen's current state. Coroutines and stored callbacks
 * hold QPointers and check them before use, because the page or screen can go while a dialog is
 * open.
 */
#include "app/player/desktop_player_page.h"

#include "app/core/base/async.h"
#include "app/core/desktop_player_commands.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/local_names.h"
#include "app/extraction/local_media.h"
#include "app/player/player_screen.h"
#include "app/player/screen_services.h"
#include "app/auth/auth_service.h"
#include "app/translation/translation_session.h"

#include <QDebug>
#include <QKeyEvent>
#include <QLocale>
#include <QQuickWindow>

#include <cmath>

namespace orvelle {

namespace {

constexpr double kWideLayer = 1920;
constexpr double kWideScale = 1.25;
constexpr double kBarHeight = 92;
constexpr double kDockedWindow = 900;
constexpr double kOverlayShare = 0.85;
constexpr double kSkipWidth = 560;
constexpr double kVolumeWidth = 720;
constexpr double kWheelStep = 5;
constexpr double kKeyVolumeStep = 5;
constexpr int kKeySeekSeconds = 10;

QString shortestDecimal(double rate) { return QString::number(rate, 'g', QLocale::FloatingPointShortest); }

// NaN and infinity count as not whole, which keeps them away from the qint64 conversions below,
// where they would be undefined behaviour.
bool whole(double rate) { return std::isfinite(rate) && rate == std::floor(rate); }

}  // namespace

// ---------------------------------------------------------------- sizes

double desktopControlScale(double width, bool fullscreen) {
    // Both conditions are needed: a 1920 wide layer in full screen gives 1.25 and so a bar of 92 ×
    // 1.25 = 115, while the same width in a window keeps 92.
    return fullscreen && width >= kWideLayer ? kWideScale : 1.0;
}

double desktopBarHeight(double width, bool fullscreen) { return kBarHeight * desktopControlScale(width, fullscreen); }

bool desktopPanelDocked(double windowWidth) { return windowWidth >= kDockedWindow; }

double desktopOverlayPanelWidth(double windowWidth) {
    return std::min(kOverlayShare * windowWidth, kDockedPanelWidth);
}

bool desktopBarShowsSkip(double width) { return width >= kSkipWidth; }

bool desktopBarShowsVolume(double width) { return width >= kVolumeWidth; }

// ---------------------------------------------------------------- speed

QString speedText(double rate) {
    if (whole(rate))
        return QString::number(qint64(rate));
    return shortestDecimal(rate);
}

QString speedFace(double rate) {
    if (whole(rate))
        return QString::number(qint64(rate)) + QStringLiteral(".0x");
    return shortestDecimal(rate) + QStringLiteral("x");
}

QList<double> speedRates() { return {0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0}; }

// ---------------------------------------------------------------- more menu and file info

QList<MoreMenuItem> moreMenuItems(bool localSource, int audioTrackCount) {
    QList<MoreMenuItem> items;
    // The values are the keys chooseMore compares against, so a change here needs one there. The
    // audio entry appears from two tracks on, since one track leaves nothing to choose.
    if (localSource)
        items.append({orvelle::tr(QStringLiteral("文件信息")), QStringLiteral("info")});
    items.append({orvelle::tr(QStringLiteral("画面")), QStringLiteral("aspect")});
    if (audioTrackCount >= 2)
        items.append({orvelle::tr(QStringLiteral("音轨")), QStringLiteral("audio")});
    items.append({UiText::settings(), QStringLiteral("settings")});
    return items;
}

QList<FileInfoRow> fileInfoRows(const QString& location, std::optional<qint64> size, double durationSeconds,
                                int width, int height) {
    QList<FileInfoRow> rows;
    rows.append({UiText::fileName(), localFileName(location)});
    // From here on a row is added only when its value is known: an empty folder, a size that could
    // not be read, a duration that is zero or not finite, or a missing width or height leaves its
    // row out. A duration of 90.5 seconds is passed on as 90500 ms.
    if (const QString folder = localDirectory(location); !folder.isEmpty())
        rows.append({UiText::subtitlePosition(), folder});
    if (size)
        rows.append({UiText::fileSize(), formatBytes(*size)});
    if (std::isfinite(durationSeconds) && durationSeconds > 0)
        rows.append({UiText::durationLabel(),
                     formatDuration(std::chrono::milliseconds(std::llround(durationSeconds * 1000)))});
    if (width > 0 && height > 0)
        rows.append({UiText::resolution(), QStringLiteral("%1 × %2").arg(width).arg(height)});
    return rows;
}

// ---------------------------------------------------------------- keys

std::optional<PlayerKey> desktopPlayerKey(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    // Other modifier bits, such as the one Qt sets for keypad keys, are dropped first, so that a
    // keypad arrow matches like a plain one. The table then needs an exact match: Left gives back,
    // Alt+Left gives altBack, and Shift+Left falls through to no action.
    const Qt::KeyboardModifiers held =
        modifiers & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    struct Binding {
        int key;
        Qt::KeyboardModifiers exact;
        PlayerKey action;
    };
    static const Binding table[] = {
        {Qt::Key_Space, {}, PlayerKey::playPause},
        {Qt::Key_Left, {}, PlayerKey::back},
        {Qt::Key_Right, {}, PlayerKey::forward},
        {Qt::Key_Up, {}, PlayerKey::volumeUp},
        {Qt::Key_Down, {}, PlayerKey::volumeDown},
        {Qt::Key_M, {}, PlayerKey::mute},
        {Qt::Key_C, {}, PlayerKey::captions},
        {Qt::Key_F, {}, PlayerKey::fullscreen},
        {Qt::Key_T, {}, PlayerKey::panel},
        {Qt::Key_Escape, {}, PlayerKey::escape},
        {Qt::Key_Backspace, {}, PlayerKey::backspace},
        {Qt::Key_Left, Qt::AltModifier, PlayerKey::altBack},
    };
    for (const Binding& binding : table) {
        if (binding.key == key && binding.exact == held)
            return binding.action;
    }
    // A typed "?": whatever keys make it, as long as only Shift may be down.
    if (text == QLatin1String("?") && !(held & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return PlayerKey::help;
    return std::nullopt;
}

// ---------------------------------------------------------------- snack bars

PlayerMessenger::PlayerMessenger(QObject* parent) : QObject(parent) {
    _closeTimer.setSingleShot(true);
    connect(&_closeTimer, &QTimer::timeout, this, [this] {
        if (_current)
            close(_current->first);
    });
}

// Handles count up from the last one, so an old handle does not match a newer bar. When no bar is
// current, one is brought up before the handle is returned, so currentChanged arrives ahead of the
// return; becameVisible comes in a later event loop turn.
int PlayerMessenger::show(Bar bar) {
    const int handle = ++_lastHandle;
    _queue.emplace_back(handle, std::move(bar));
    if (!_current)
        _next();
    return handle;
}

void PlayerMessenger::_next() {
    if (_current || _queue.empty())
        return;
    _current = std::move(_queue.front());
    _queue.pop_front();
    _currentVisible = false;
    emit currentChanged();
    // The bar is on screen once the view has had a turn to draw it.
    const int handle = _current->first;
    QPointer<PlayerMessenger> self(this);
    // The bar can be closed or replaced before this turn comes; the handle check then keeps
    // _appear from marking another bar visible or reading an empty _current.
    QTimer::singleShot(0, this, [self, handle] {
        if (self && self->_current && self->_current->first == handle)
            self->_appear();
    });
}

void PlayerMessenger::_appear() {
    _currentVisible = true;
    const int handle = _current->first;
    // The duration counts from the moment of appearing, so time spent in the queue costs a bar
    // nothing. A persisting bar starts no timer and stays until it is closed or its action is
    // used.
    if (!_current->second.persist)
        _closeTimer.start(_current->second.duration);
    emit becameVisible(handle);
}

void PlayerMessenger::close(int handle) {
    if (_current && _current->first == handle) {
        // The current bar is cleared before the signals go out, so a slot that asks for the bar
        // sees none. If a slot calls show, that already brings up the next bar, and the _next
        // below finds _current set and returns.
        _closeTimer.stop();
        _current.reset();
        _currentVisible = false;
        emit currentChanged();
        emit closed(handle);
        _next();
        return;
    }
    for (auto it = _queue.begin(); it != _queue.end(); ++it) {
        if (it->first == handle) {
            _queue.erase(it);
            emit closed(handle);
            return;
        }
    }
}

void PlayerMessenger::closeAll() {
    // The waiting bars go first: closing the current one while others wait would make _next bring
    // each of them up in turn.
    while (!_queue.empty())
        close(_queue.front().first);
    if (_current)
        close(_current->first);
}

void PlayerMessenger::act() {
    if (!_current)
        return;
    const int handle = _current->first;
    // Copied out because close destroys the bar that holds it. Closing first also lets the action
    // show a new bar without finding this one still current.
    std::function<void()> action = _current->second.action;
    close(handle);
    if (action)
        action();
}

void ResumeSnack::show(PlayerMessenger* messenger, const QString& text, std::function<bool()> canAct,
                       std::function<void()> action, Options options) {
    _visible = false;
    if (!messenger)
        return;
    PlayerMessenger::Bar bar;
    bar.text = text;
    bar.actionLabel = options.label.value_or(UiText::startOver());
    // canAct is asked when the button is pressed, not when the bar is shown. An empty canAct
    // counts as no, so the action does not run.
    bar.action = [canAct = std::move(canAct), action = std::move(action)] {
        if (canAct && canAct() && action)
            action();
    };
    bar.duration = options.duration;
    bar.persist = options.persist;
    bar.width = options.width;
    const int handle = messenger->show(std::move(bar));
    _current = handle;
    _messenger = messenger;
    // Repeated shows on the same messenger reuse the connections; a second pair would run the
    // slots twice for one bar. Connecting after show misses nothing, as becameVisible is emitted
    // from a zero timer in a later turn.
    if (_connectedTo == messenger)
        return;
    _connectedTo = messenger;
    connect(messenger, &PlayerMessenger::becameVisible, this, [this, messenger](int shown) {
        // A close was asked for before the bar appeared, so it is carried out now. _current is
        // cleared only if it still names this bar, because a later show may have put a newer
        // handle there.
        if (_pendingClose.erase(shown)) {
            if (_current == shown)
                _current.reset();
            messenger->close(shown);
            return;
        }
        if (_current == shown)
            _visible = true;
    });
    connect(messenger, &PlayerMessenger::closed, this, [this](int gone) {
        _pendingClose.erase(gone);
        if (_current == gone)
            _current.reset();
    });
}

void ResumeSnack::close() {
    if (!_current)
        return;
    if (!_messenger) {
        _current.reset();
        return;
    }
    // A bar on screen is closed at once. One that is still waiting or not yet drawn is only noted
    // in _pendingClose, and the becameVisible slot closes it when its turn comes. For example, a
    // show and a close in the same event loop turn leave the handle in the set until the bar
    // appears.
    if (_visible) {
        const int handle = *_current;
        _current.reset();
        _messenger->close(handle);
    } else {
        _pendingClose.insert(*_current);
    }
}

// ---------------------------------------------------------------- the page

DesktopPlayerPage::DesktopPlayerPage(PlayerScreen& screen, QObject* parent)
    : QObject(parent),
      _screen(screen),
      _messenger(std::make_unique<PlayerMessenger>()),
      _resumeSnack(std::make_unique<ResumeSnack>()),
      _noticeSnack(std::make_unique<ResumeSnack>()) {
    connect(&_screen, &PlayerScreen::speedChanged, this, &DesktopPlayerPage::menusChanged);
    connect(&_screen, &PlayerScreen::openChanged, this, &DesktopPlayerPage::menusChanged);
    connect(_screen.mpv(), &MpvPlayer::tracksChanged, this, &DesktopPlayerPage::menusChanged);
    // Full screen hides the panel without touching its flags.
    connect(&_screen, &PlayerScreen::fullscreenChanged, this, &DesktopPlayerPage::panelChanged);
    for (auto changed : {&PlayerScreen::fullscreenChanged, &PlayerScreen::translateStateChanged})
        connect(&_screen, changed, this, &DesktopPlayerPage::chipInBarChanged);
    connect(this, &DesktopPlayerPage::panelChanged, this, &DesktopPlayerPage::chipInBarChanged);
    // The translation's notices go with it.
    connect(&_screen, &PlayerScreen::translateStateChanged, this, [this] {
        if (_screen.translateState() != TranslateState::on)
            _noticeSnack->close();
    });
    // The menu follows what its items show.
    for (auto changed : {&PlayerScreen::playingChanged, &PlayerScreen::fullscreenChanged,
                         &PlayerScreen::translateStateChanged, &PlayerScreen::openFinished})
        connect(&_screen, changed, this, &DesktopPlayerPage::publishMenuCommands);
    connect(this, &DesktopPlayerPage::panelChanged, this, &DesktopPlayerPage::publishMenuCommands);
    // Whether translation can start, and the export (translated cues, a sign-in).
    connect(&_screen.services().auth(), &AuthService::changed, this, &DesktopPlayerPage::publishMenuCommands);
    publishMenuCommands();
}

DesktopPlayerPage::~DesktopPlayerPage() { dispose(); }

void DesktopPlayerPage::dispose() {
    if (_disposed)
        return;
    // Set before the bars close, so that a second call, such as the one from the destructor,
    // returns at once, and a signal arriving during the closing finds _gone true in
    // publishMenuCommands and cannot publish commands again. The last step publishes none for this
    // screen.
    _disposed = true;
    _resumeSnack->close();
    _noticeSnack->close();
    _messenger->closeAll();
    DesktopPlayerCommands::publish(&_screen, std::nullopt);
}

bool DesktopPlayerPage::_gone() const { return _disposed || _screen.disposed(); }

bool DesktopPlayerPage::active() const { return _screen.active(); }

void DesktopPlayerPage::setWindowWidth(double width) {
    if (width == _windowWidth)
        return;
    _windowWidth = width;
    emit panelChanged();
}

bool DesktopPlayerPage::panelShown() const { return !_screen.fullscreen() && panelOpen(); }

double DesktopPlayerPage::controlScale(double width) const {
    return desktopControlScale(width, _screen.fullscreen());
}

double DesktopPlayerPage::barHeight(double width) const { return desktopBarHeight(width, _screen.fullscreen()); }

QString DesktopPlayerPage::timeText(double position, double duration) const {
    auto ms = [](double seconds) {
        // NaN, infinite and negative times become 0, because llround gives no usable result for
        // input that is not finite. 83.4 seconds become 83400 ms.
        return std::chrono::milliseconds(std::isfinite(seconds) ? std::llround(std::max(seconds, 0.0) * 1000) : 0);
    };
    return formatDuration(ms(position)) + QStringLiteral(" / ") + formatDuration(ms(duration));
}

QString DesktopPlayerPage::volumeAccessible(double value) const {
    return UiText::volume() + QStringLiteral(" %1%").arg(qRound(value));
}

void DesktopPlayerPage::toggleDesktopPanel(const QString& via) {
    if (_gone())
        return;
    _screen.control(QStringLiteral("panel_toggle"), via);
    UiFriction* friction = _screen.friction();
    if (friction)
        friction->tap(QStringLiteral("panel"));
    // The report depends on the state before the change: panelOpen is still true when the panel is
    // about to close. Flipping the flags above this block would report each opening as a closing.
    if (friction) {
        if (panelOpen()) {
            friction->panelClosed();
        } else {
            UiFriction::SettingsOf seed;
            if (_hooks.frictionSettings) {
                // The seed is handed on as a callback, so it holds a guarded pointer and yields an
                // empty object once the screen is gone.
                QPointer<PlayerScreen> screen(&_screen);
                seed = [screen, hook = _hooks.frictionSettings] {
                    return screen ? hook(*screen) : UiFriction::Json::object();
                };
            }
            friction->panelOpened(seed);
        }
    }
    // The docked and the overlay layout have a flag each, so closing the panel in a narrow window
    // does not close it in a wide one.
    if (panelDocked())
        _panelOpenWide = !_panelOpenWide;
    else
        _panelOpenNarrow = !_panelOpenNarrow;
    emit panelChanged();
}

void DesktopPlayerPage::showDesktopPanel() {
    if (_gone() || panelOpen())
        return;
    if (panelDocked())
        _panelOpenWide = true;
    else
        _panelOpenNarrow = true;
    emit panelChanged();
}

void DesktopPlayerPage::pressPanel() {
    if (_gone())
        return;
    // The side panel is hidden in full screen, so a toggle there would change a flag with nothing
    // to see; the subtitle sheet opens instead. The panel key in runKey makes the same choice.
    if (_screen.fullscreen())
        _screen.openSubtitleSheet();
    else
        toggleDesktopPanel(QStringLiteral("button"));
    afterPress();
}

void DesktopPlayerPage::tapPlay() {
    if (UiFriction* friction = _screen.friction())
        friction->tap(QStringLiteral("play"));
    _screen.playOrPause();
    afterPress();
}

void DesktopPlayerPage::tapCaptions() {
    if (UiFriction* friction = _screen.friction())
        friction->tap(QStringLiteral("captions"));
    _screen.toggleCaptions();
    afterPress();
}

void DesktopPlayerPage::tapFullscreen() {
    if (UiFriction* friction = _screen.friction())
        friction->tap(QStringLiteral("fullscreen"));
    _screen.setFullscreen(!_screen.fullscreen(), true, QStringLiteral("button"));
    afterPress();
}

void DesktopPlayerPage::afterPress() {
    if (!_gone())
        _screen.videoLayer()->scheduleHide();
}

void DesktopPlayerPage::hovered() {
    if (!_gone())
        _screen.videoLayer()->pointerHovered();
}

void DesktopPlayerPage::wheel(double dy) {
    // Only the direction counts: a dy of 3 and one of 120 both raise the volume by 5. Zero and
    // non-finite values are dropped.
    if (_gone() || dy == 0 || !std::isfinite(dy))
        return;
    _screen.setVolume(_screen.volume() + (dy > 0 ? kWheelStep : -kWheelStep), true);
}

void DesktopPlayerPage::runKey(PlayerKey key, QQuickItem* context) {
    if (_gone())
        return;
    const QString viaKey = QStringLiteral("key");
    switch (key) {
    case PlayerKey::playPause:
        if (UiFriction* friction = _screen.friction())
            friction->acted();
        _screen.playOrPause();
        _screen.videoLayer()->pointerHovered();
        break;
    case PlayerKey::back: _screen.seekBy(-kKeySeekSeconds, viaKey); break;
    case PlayerKey::forward: _screen.seekBy(kKeySeekSeconds, viaKey); break;
    case PlayerKey::volumeUp: _screen.setVolume(_screen.volume() + kKeyVolumeStep, true); break;
    case PlayerKey::volumeDown: _screen.setVolume(_screen.volume() - kKeyVolumeStep, true); break;
    case PlayerKey::mute: _screen.toggleMute(); break;
    case PlayerKey::captions: _screen.toggleCaptions(); break;
    case PlayerKey::fullscreen: _screen.setFullscreen(!_screen.fullscreen(), true, viaKey); break;
    case PlayerKey::panel:
        if (_screen.fullscreen())
            _screen.openSubtitleSheet();
        else
            toggleDesktopPanel(viaKey);
        break;
    case PlayerKey::escape:
        // Outside full screen Escape does nothing here, though keyPressEvent has already accepted
        // the event, so it does not travel on to a parent item.
        if (_screen.fullscreen())
            _screen.setFullscreen(false);
        break;
    case PlayerKey::backspace:
    case PlayerKey::altBack: _screen.backToLibrary(viaKey); break;
    case PlayerKey::help:
        if (_hooks.showShortcuts)
            _hooks.showShortcuts(context ? context : _screen.viewItem());
        break;
    }
}

// ---------------------------------------------------------------- menus

QString DesktopPlayerPage::speedFaceText() const { return speedFace(_screen.speed()); }

QVariantList DesktopPlayerPage::speedItems() const {
    QVariantList items;
    // The checked flag compares doubles exactly, which the listed rates allow because each is
    // exact in binary. A speed outside the list, such as 1.1, checks no item.
    for (double rate : speedRates())
        items.append(QVariantMap{{QStringLiteral("rate"), rate},
                                 {QStringLiteral("text"), speedFace(rate)},
                                 {QStringLiteral("checked"), rate == _screen.speed()}});
    return items;
}

void DesktopPlayerPage::chooseSpeed(double rate) {
    if (_gone())
        return;
    _screen.applySpeed(rate);
}

QList<MpvTrack> DesktopPlayerPage::_audioTracks() const { return _screen.audioTracks(); }

std::optional<QString> DesktopPlayerPage::_currentAudioTrack() const {
    if (_screen.audioChoice())
        return _screen.audioChoice();
    for (const MpvTrack& track : _screen.mpv()->tracks())
        if (track.type == QLatin1String("audio") && track.selected)
            return track.id;
    return std::nullopt;
}

QList<MoreMenuItem> DesktopPlayerPage::moreItems() const {
    return moreMenuItems(_screen.source().isLocal(), int(_audioTracks().size()));
}

QVariantList DesktopPlayerPage::moreItemsValue() const {
    QVariantList items;
    for (const MoreMenuItem& item : moreItems())
        items.append(QVariantMap{{QStringLiteral("text"), item.text}, {QStringLiteral("value"), item.value}});
    return items;
}

void DesktopPlayerPage::chooseMore(const QString& value) {
    if (_gone())
        return;
    if (value == QLatin1String("info")) {
        _screen.control(QStringLiteral("file_info"));
        _screen.tasks().start(showFileInfo(), "player file info");
    } else if (value == QLatin1String("aspect") || value == QLatin1String("audio")) {
        _screen.tasks().start(openMore(value), "player more sheet");
    } else if (value == QLatin1String("settings")) {
        _screen.control(QStringLiteral("app_settings"));
        if (_hooks.openSettings)
            _hooks.openSettings(_screen.viewItem());
    }
}

// The part is taken by value because a coroutine parameter held by reference could dangle once the
// caller has returned and the sheet is still open.
QCoro::Task<> DesktopPlayerPage::openMore(QString part) {
    QPointer<DesktopPlayerPage> self(this);
    UiFriction* friction = _screen.friction();
    if (friction) {
        QPointer<PlayerScreen> screen(&_screen);
        friction->panelOpened([screen] {
            if (!screen)
                return UiFriction::Json::object();
            const QString aspect = videoFitName(screen->fit());
            return UiFriction::Json{{"speed", speedText(screen->speed()).toStdString()},
                                    {"aspect", aspect.toStdString()}};
        });
    }
    if (_hooks.showMoreSheet) {
        PlayerMoreRequest request;
        request.part = part;
        request.audioTracks = _audioTracks();
        request.fit = _screen.fit();
        request.speed = _screen.speed();
        request.currentAudioTrack = _currentAudioTrack();
        QPointer<PlayerScreen> screen(&_screen);
        request.onAudioChoice = [self, screen](const QString& id) {
            if (!self || !screen || screen->disposed())
                return;
            // Starts as a bare track with id and type, so an id missing from the list, for
            // instance because the tracks changed while the sheet was open, is still passed on. A
            // listed id replaces it with the full track.
            MpvTrack chosen;
            chosen.id = id;
            chosen.type = QStringLiteral("audio");
            for (const MpvTrack& track : screen->audioTracks())
                if (track.id == id)
                    chosen = track;
            screen->onAudioChoice(chosen);
        };
        request.applyFit = [screen](VideoFit fit) {
            if (screen)
                screen->applyFit(fit);
        };
        request.applySpeed = [screen](double rate) {
            if (screen)
                screen->applySpeed(rate);
        };
        request.player = _screen.mpv();
        auto showing = _hooks.showMoreSheet(_screen.viewItem(), std::move(request));
        co_await std::move(showing);
    }
    // The self check comes first: once the page is destroyed, _gone would read a dead object. The
    // friction pointer is fetched again because the one from before the wait may no longer be
    // valid.
    if (!self || _gone())
        co_return;
    if (UiFriction* after = _screen.friction())
        after->panelClosed();
}

QCoro::Task<> DesktopPlayerPage::showFileInfo() {
    QPointer<DesktopPlayerPage> self(this);
    if (!_screen.source().isLocal())
        co_return;
    const QString location = _screen.source().location;
    std::optional<qint64> size;
    try {
        auto reading = localSourceSize(location);
        size = co_await std::move(reading);
    } catch (const std::exception&) {
        size.reset();
    }
    if (!self || _gone())
        co_return;
    MpvPlayer* player = _screen.mpv();
    const QList<FileInfoRow> rows = fileInfoRows(location, size, player->duration(), player->width(), player->height());
    if (_hooks.showFileInfo) {
        auto showing = _hooks.showFileInfo(_screen.viewItem(), UiText::fileInfo(), rows);
        co_await std::move(showing);
    }
}

bool DesktopPlayerPage::chipInBar() const {
    const TranslateState state = _screen.translateState();
    return (_screen.fullscreen() || !panelOpen()) &&
           (state == TranslateState::needLogin || state == TranslateState::off);
}

QVariantMap DesktopPlayerPage::tips() const {
    // The keys in brackets repeat the table in desktopPlayerKey, so a binding changed there must
    // be changed here too.
    return {
        {QStringLiteral("play"), UiText::playPause() + QStringLiteral(" (Space)")},
        {QStringLiteral("back"), UiText::seekTen() + QStringLiteral(" (\u2190)")},
        {QStringLiteral("forward"), UiText::seekTen() + QStringLiteral(" (\u2192)")},
        {QStringLiteral("mute"), UiText::mute() + QStringLiteral(" (M)")},
        {QStringLiteral("hideCaptions"), UiText::hideCaptions() + QStringLiteral(" (C)")},
        {QStringLiteral("showCaptions"), UiText::showCaptions() + QStringLiteral(" (C)")},
        {QStringLiteral("panel"), UiText::translationPanel() + QStringLiteral(" (T)")},
        {QStringLiteral("fullscreen"), UiText::fullscreen() + QStringLiteral(" (F)")},
        {QStringLiteral("exitFullscreen"), UiText::exitFullscreen() + QStringLiteral(" (Esc)")},
        {QStringLiteral("more"), UiText::more()},
        {QStringLiteral("speed"), UiText::speed()},
    };
}

// ---------------------------------------------------------------- resume notice

void DesktopPlayerPage::showResumeSnack(double seconds) {
    if (_gone())
        return;
    // A negative position counts as 0; 83.4 seconds give 83400 ms. A new call replaces the handle
    // that _resumeSnack follows, but an earlier bar stays with the messenger until it is closed or
    // runs out.
    const auto at = std::chrono::milliseconds(std::llround(std::max(seconds, 0.0) * 1000));
    QPointer<PlayerScreen> screen(&_screen);
    _resumeSnack->show(
        _messenger.get(), UiText::resumedFrom(formatDuration(at)),
        [screen] { return screen && !screen->disposed(); },
        [screen] {
            if (!screen || screen->disposed())
                return;
            screen->player().seek(screen->userSeek(0, QStringLiteral("restart")));
        });
}

// ---------------------------------------------------------------- menu commands

PlayerMenuPresence playerMenuPresence(bool fullscreen, bool session, bool translatedCues, bool signedIn,
                                      bool canTurnOn) {
    // A session or the ability to start one is enough for the translation toggle, full screen
    // included. Export asks for the most: a window out of full screen, a session, translated cues
    // and a sign-in. With fullscreen true and a session the result is {true, false, false}.
    return {session || canTurnOn, !fullscreen, !fullscreen && session && translatedCues && signedIn};
}

void DesktopPlayerPage::publishMenuCommands() {
    if (_gone())
        return;
    // An inactive page publishes no commands for its screen. Otherwise the whole set is rebuilt on
    // each call, since playing, fullscreen, translating and panelOpen are plain copies that do not
    // follow the screen.
    if (!active()) {
        DesktopPlayerCommands::publish(&_screen, std::nullopt);
        return;
    }
    QPointer<PlayerScreen> screen(&_screen);
    QPointer<DesktopPlayerPage> self(this);
    DesktopPlayerCommands commands;
    commands.owner = &_screen;
    commands.playing = _screen.playing();
    // The published functions can outlive page and screen, so each of them checks its guarded
    // pointer when it is called; capturing this or a reference could leave them dangling.
    commands.togglePlay = [screen] {
        if (screen && !screen->disposed())
            screen->playOrPause();
    };
    commands.seekBy = [screen](int seconds) {
        if (screen && !screen->disposed())
            screen->seekBy(seconds, QStringLiteral("key"));
    };
    commands.fullscreen = _screen.fullscreen();
    commands.toggleFullscreen = [screen] {
        if (screen && !screen->disposed())
            screen->setFullscreen(!screen->fullscreen(), true, QStringLiteral("key"));
    };
    commands.translating = _screen.translation() && _screen.translation()->session();
    commands.panelOpen = panelOpen();
    commands.openSubtitleSettings = [screen] {
        if (screen && !screen->disposed())
            screen->openSubtitleSheet();
    };
    TranslationSession* session = _screen.translation() ? _screen.translation()->session() : nullptr;
    const PlayerMenuPresence present =
        playerMenuPresence(_screen.fullscreen(), session, session && session->hasTranslatedCues(),
                           _screen.services().canTranslate(), _screen.canTurnOn());
    if (present.toggleTranslation)
        commands.toggleTranslation = [screen] {
            if (screen && !screen->disposed())
                screen->toggleAiFromMenu();
        };
    if (present.exportSubtitles)
        commands.exportSubtitles = [screen] {
            if (screen && !screen->disposed())
                screen->exportFromMenu();
        };
    if (present.togglePanel)
        commands.togglePanel = [self] {
            if (self)
                self->toggleDesktopPanel(QStringLiteral("key"));
        };
    DesktopPlayerCommands::publish(&_screen, std::move(commands));
}

// ---------------------------------------------------------------- keys

DesktopPlayerShortcuts::DesktopPlayerShortcuts(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemIsFocusScope);
    setActiveFocusOnTab(false);
    // Without this childMouseEventFilter is not called. The focus scope flag above lets
    // forceActiveFocus hand the focus to a child that held it before, which _takeKeys has to undo.
    setFiltersChildMouseEvents(true);
}

void DesktopPlayerShortcuts::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    // The window is null when the item leaves its scene. _focusTaken limits the connection and the
    // first focus to one time, so a later scene change does not add a second handler.
    if (change != ItemSceneChange || !value.window || _focusTaken)
        return;
    _focusTaken = true;
    // A menu, popup or dialog that closes can leave the focus with the
    // window's root, where no key reaches anyone: the keys come back here.
    connect(value.window, &QQuickWindow::activeFocusItemChanged, this, [this] {
        QQuickWindow* w = window();
        if (!w || !_page || !_page->active() || !isVisible())
            return;
        const QQuickItem* focused = w->activeFocusItem();
        if (focused && focused != w->contentItem())
            return;
        QPointer<DesktopPlayerShortcuts> self(this);
        // While focus moves from one item to another there can be a moment with no holder. Waiting
        // one turn and testing everything again avoids taking the keys from an item that gets the
        // focus in between.
        QTimer::singleShot(0, this, [self] {
            QQuickWindow* w = self ? self->window() : nullptr;
            if (!w || !self->_page || !self->_page->active() || !self->isVisible())
                return;
            if (!w->activeFocusItem() || w->activeFocusItem() == w->contentItem())
                self->_takeKeys(Qt::OtherFocusReason);
        });
    });
    // Once the rest of the page is in the window too.
    QPointer<DesktopPlayerShortcuts> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self && self->_page && self->_page->active())
            self->forceActiveFocus(Qt::OtherFocusReason);
    });
}

bool DesktopPlayerShortcuts::childMouseEventFilter(QQuickItem* /*item*/, QEvent* event) {
    if (event->type() != QEvent::MouseButtonPress || !_page || !_page->active() || !window())
        return false;
    QQuickItem* focused = window()->activeFocusItem();
    bool inside = false;
    // Walks up from the focused item to see whether it is this one or lies inside it. If so, a
    // press leaves the focus where it is, so a text field keeps its keys; only focus from outside
    // is fetched.
    for (QQuickItem* at = focused; at; at = at->parentItem())
        inside = inside || at == this;
    if (!inside)
        forceActiveFocus(Qt::MouseFocusReason);
    return false;
}

void DesktopPlayerShortcuts::setPage(DesktopPlayerPage* page) {
    if (_page == page)
        return;
    if (_page)
        disconnect(_page, nullptr, this, nullptr);
    _page = page;
    if (_page) {
        // Full screen hides the side panel, but an item of it that held the
        // focus keeps it, and its own Esc would then swallow the one that
        // leaves full screen. The bindings that hide it run on this signal
        // too, so the check waits for them.
        connect(_page, &DesktopPlayerPage::panelChanged, this, [this] {
            QPointer<DesktopPlayerShortcuts> self(this);
            QTimer::singleShot(0, this, [self] {
                if (self)
                    self->_takeFocusFromHidden();
            });
        });
    }
    emit pageChanged();
}

void DesktopPlayerShortcuts::_takeFocusFromHidden() {
    QQuickWindow* w = window();
    if (!w || !_page || !_page->active() || !isVisible())
        return;
    QQuickItem* focused = w->activeFocusItem();
    if (focused && !focused->isVisible() && isAncestorOf(focused))
        _takeKeys(Qt::OtherFocusReason);
}

void DesktopPlayerShortcuts::_takeKeys(Qt::FocusReason reason) {
    forceActiveFocus(reason);
    // A focus scope hands the active focus on to the child that last held
    // it; that child lets it go, so the keys reach this item first.
    QQuickWindow* w = window();
    // Climbs from the current holder towards this item and clears focus on the way, so that nested
    // scopes do not pass it down again. The loop stops at this item, which keeps its own focus.
    for (QQuickItem* at = w ? w->activeFocusItem() : nullptr; at && at != this; at = at->parentItem()) {
        if (at->hasFocus())
            at->setFocus(false);
    }
}

bool DesktopPlayerShortcuts::insideCaptionInspector(const QQuickItem* item) {
    for (const QQuickItem* at = item; at; at = at->parentItem()) {
        // The class name is searched rather than compared, since types defined in QML get a
        // generated name with a suffix after the file's name, as in
        // DesktopCaptionInspector_QMLTYPE_7.
        if (at->objectName() == QLatin1String("desktopCaptionInspector") ||
            QByteArray(at->metaObject()->className()).contains("DesktopCaptionInspector"))
            return true;
    }
    return false;
}

void DesktopPlayerShortcuts::keyPressEvent(QKeyEvent* event) {
    // Qt hands key events over accepted, so ignoring first lets keys the player has no use for
    // travel on to the parent item.
    event->ignore();
    if (!_page || !_page->active())
        return;
    // While the focus is in the caption inspector its keys are its own: a Space or arrow it did
    // not take must not pause or seek.
    if (window() && insideCaptionInspector(window()->activeFocusItem()))
        return;
    const std::optional<PlayerKey> key = desktopPlayerKey(event->key(), event->modifiers(), event->text());
    if (!key)
        return;
    event->accept();
    _page->runKey(*key, this);
}

}  // namespace orvelle

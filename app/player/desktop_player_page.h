#pragma once
// The desktop face of the player screen: the page that places the video
// column beside (or under) the side panel, the control bar's sizes and
// buttons, the more and speed menus, the file information, the keyboard
// shortcuts, the video column's own snack bars with the resume notice, and
// the commands the menu bar shows. PlayerView.qml and DesktopControls.qml
// draw it; what lives above the player (sheets, the settings page, the
// shortcuts help) comes in through DesktopPageHooks, which the shell fills.

#include "app/player/mpv_player.h"
#include "app/player/player_panel_callbacks.h"
#include "app/telemetry/ui_friction.h"

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>

namespace orvelle {

class PlayerScreen;
enum class VideoFit;

// ---------------------------------------------------------------- sizes

// 1.25 in full screen on a layer at least 1920 wide, else 1.
double desktopControlScale(double width, bool fullscreen);
// The control bar's height: 92 × the scale.
double desktopBarHeight(double width, bool fullscreen);
// The panel sits beside the video in a window at least 900 wide.
bool desktopPanelDocked(double windowWidth);
inline constexpr double kDockedPanelWidth = 360;
// The panel laid over the video in a narrower window: min(0.85 × width, 360).
double desktopOverlayPanelWidth(double windowWidth);
// The 10-second buttons need a layer at least 560 wide, the volume slider 720.
bool desktopBarShowsSkip(double width);
bool desktopBarShowsVolume(double width);

// ---------------------------------------------------------------- speed

// A whole rate as an integer ("1", "2"), any other as its shortest decimal
// ("0.5", "1.25"): what speed changes report.
QString speedText(double rate);
// The menu's face and items: the shortest decimal with ".0" for whole rates, then "x".
QString speedFace(double rate);
// The rates the speed menu offers, in order.
QList<double> speedRates();

// ---------------------------------------------------------------- more menu and file info

struct MoreMenuItem {
    QString text;
    QString value;  // "info", "aspect", "audio", "settings"
    friend bool operator==(const MoreMenuItem&, const MoreMenuItem&) = default;
};
QList<MoreMenuItem> moreMenuItems(bool localSource, int audioTrackCount);

struct FileInfoRow {
    QString label;
    QString value;
    friend bool operator==(const FileInfoRow&, const FileInfoRow&) = default;
};
// The rows of the file information, each only when known: name, folder,
// size, duration (above 0), resolution (a width above 0 and a height).
QList<FileInfoRow> fileInfoRows(const QString& location, std::optional<qint64> size, double durationSeconds,
                                int width, int height);

// ---------------------------------------------------------------- keys

enum class PlayerKey {
    playPause,
    back,
    forward,
    volumeUp,
    volumeDown,
    mute,
    captions,
    fullscreen,
    panel,
    escape,
    backspace,
    altBack,
    help,
};
// The player's binding for a key press, tried in table order; none for a
// key the player leaves to others. Keys need exactly the modifiers they name
// (Alt for Alt + ←, none for the rest); "?" is a typed character with Shift
// allowed. The keypad flag is not a modifier here.
std::optional<PlayerKey> desktopPlayerKey(int key, Qt::KeyboardModifiers modifiers, const QString& text);

// ---------------------------------------------------------------- menu commands

// Which of the menu's optional player commands are there: translation can be
// toggled while a session runs or one can be started; the panel outside full
// screen; the export outside full screen, with translated cues, signed in.
struct PlayerMenuPresence {
    bool toggleTranslation = false;
    bool togglePanel = false;
    bool exportSubtitles = false;
    friend bool operator==(const PlayerMenuPresence&, const PlayerMenuPresence&) = default;
};
PlayerMenuPresence playerMenuPresence(bool fullscreen, bool session, bool translatedCues, bool signedIn,
                                      bool canTurnOn);

// ---------------------------------------------------------------- snack bars

// The video column's snack bars: one shown at a time, the rest queued. A
// shown bar becomes visible on the next turn of the event loop and closes
// after its duration unless it persists.
class PlayerMessenger : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by its page")
    Q_PROPERTY(bool shown READ shown NOTIFY currentChanged)
    Q_PROPERTY(QString text READ text NOTIFY currentChanged)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY currentChanged)
    // -1: the column's full width.
    Q_PROPERTY(double barWidth READ barWidth NOTIFY currentChanged)

public:
    struct Bar {
        QString text;
        QString actionLabel;
        std::function<void()> action;
        std::chrono::milliseconds duration{4000};
        bool persist = false;
        std::optional<double> width;
    };

    explicit PlayerMessenger(QObject* parent = nullptr);

    // Queues a bar; answers its handle.
    int show(Bar bar);
    // Closes the bar (hidden at once, or dropped from the queue).
    void close(int handle);
    void closeAll();

    bool shown() const { return _current.has_value(); }
    std::optional<int> currentHandle() const { return _current ? std::optional<int>(_current->first) : std::nullopt; }
    bool visible(int handle) const { return _current && _current->first == handle && _currentVisible; }
    QString text() const { return _current ? _current->second.text : QString(); }
    QString actionLabel() const { return _current ? _current->second.actionLabel : QString(); }
    double barWidth() const { return _current ? _current->second.width.value_or(-1) : -1; }
    // The action button of the shown bar: runs the action and closes the bar.
    Q_INVOKABLE void act();

signals:
    void currentChanged();
    void becameVisible(int handle);
    void closed(int handle);

private:
    void _next();
    void _appear();

    int _lastHandle = 0;
    std::optional<std::pair<int, Bar>> _current;
    bool _currentVisible = false;
    std::deque<std::pair<int, Bar>> _queue;
    QTimer _closeTimer;
};

// One kind of notice with an action, shown on a messenger: closing it before
// it became visible closes it the moment it does.
class ResumeSnack : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds duration{4000};
        std::optional<QString> label;
        bool persist = false;
        std::optional<double> width;
    };

    explicit ResumeSnack(QObject* parent = nullptr) : QObject(parent) {}

    void show(PlayerMessenger* messenger, const QString& text, std::function<bool()> canAct,
              std::function<void()> action, Options options);
    void show(PlayerMessenger* messenger, const QString& text, std::function<bool()> canAct,
              std::function<void()> action) {
        show(messenger, text, std::move(canAct), std::move(action), Options());
    }
    void close();

    std::optional<int> current() const { return _current; }
    bool visible() const { return _visible; }
    const std::set<int>& pendingClose() const { return _pendingClose; }

private:
    std::optional<int> _current;
    QPointer<PlayerMessenger> _messenger;
    // The messenger whose bars this object follows.
    QPointer<PlayerMessenger> _connectedTo;
    bool _visible = false;
    std::set<int> _pendingClose;
};

// ---------------------------------------------------------------- the page

// What the more sheet needs from the player.
struct PlayerMoreRequest {
    QString part;  // "aspect" or "audio"
    QList<MpvTrack> audioTracks;
    VideoFit fit;
    double speed = 1.0;
    std::optional<QString> currentAudioTrack;
    std::function<void(const QString& trackId)> onAudioChoice;
    std::function<void(VideoFit)> applyFit;
    std::function<void(double)> applySpeed;
    MpvPlayer* player = nullptr;
};

// What the page shows through the views above the player. Unset hooks do nothing.
struct DesktopPageHooks {
    std::function<QCoro::Task<>(QQuickItem* context, QString title, QList<FileInfoRow> rows)> showFileInfo;
    std::function<QCoro::Task<>(QQuickItem* context, PlayerMoreRequest request)> showMoreSheet;
    std::function<void(QQuickItem* context)> openSettings;
    std::function<void(QQuickItem* context)> showShortcuts;
    // The caption panel as the full-screen subtitle sheet; ends once it has closed.
    std::function<QCoro::Task<>(QQuickItem* context, PlayerPanelCallbacks callbacks)> showSubtitleSheet;
    // The caption settings in force for the screen's media, as the friction
    // report records them when the panel opens.
    std::function<UiFriction::Json(const PlayerScreen& screen)> frictionSettings;
};

class DesktopPlayerPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by its player screen")
    Q_PROPERTY(bool active READ active CONSTANT)
    // The window's width as the page measures it; the view sets it.
    Q_PROPERTY(double windowWidth READ windowWidth WRITE setWindowWidth NOTIFY panelChanged)
    Q_PROPERTY(bool panelDocked READ panelDocked NOTIFY panelChanged)
    Q_PROPERTY(bool panelOpen READ panelOpen NOTIFY panelChanged)
    Q_PROPERTY(bool panelShown READ panelShown NOTIFY panelChanged)
    Q_PROPERTY(double overlayPanelWidth READ overlayPanelWidth NOTIFY panelChanged)
    Q_PROPERTY(double dockedPanelWidth READ dockedPanelWidth CONSTANT)
    Q_PROPERTY(QString speedFace READ speedFaceText NOTIFY menusChanged)
    Q_PROPERTY(QVariantList speedItems READ speedItems NOTIFY menusChanged)
    Q_PROPERTY(QVariantList moreItems READ moreItemsValue NOTIFY menusChanged)
    Q_PROPERTY(bool chipInBar READ chipInBar NOTIFY chipInBarChanged)
    Q_PROPERTY(orvelle::PlayerMessenger* messenger READ messenger CONSTANT)
    // The tooltips of the bar.
    Q_PROPERTY(QVariantMap tips READ tips CONSTANT)

public:
    explicit DesktopPlayerPage(PlayerScreen& screen, QObject* parent = nullptr);
    ~DesktopPlayerPage() override;

    void setHooks(DesktopPageHooks hooks) { _hooks = std::move(hooks); }
    const DesktopPageHooks& hooks() const { return _hooks; }
    // Closes the notices and clears the menu's commands; the screen's tear-down.
    void dispose();

    bool active() const;
    double windowWidth() const { return _windowWidth; }
    void setWindowWidth(double width);
    bool panelDocked() const { return desktopPanelDocked(_windowWidth); }
    bool panelOpen() const { return panelDocked() ? _panelOpenWide : _panelOpenNarrow; }
    bool panelShown() const;
    double overlayPanelWidth() const { return desktopOverlayPanelWidth(_windowWidth); }
    double dockedPanelWidth() const { return kDockedPanelWidth; }

    Q_INVOKABLE double controlScale(double width) const;
    Q_INVOKABLE double barHeight(double width) const;
    Q_INVOKABLE bool showsSkip(double width) const { return desktopBarShowsSkip(width); }
    Q_INVOKABLE bool showsVolume(double width) const { return desktopBarShowsVolume(width); }
    Q_INVOKABLE QString timeText(double position, double duration) const;
    Q_INVOKABLE QString volumeAccessible(double value) const;

    // Flips the panel of the window's width class; `via` "button" or "key".
    Q_INVOKABLE void toggleDesktopPanel(const QString& via = QStringLiteral("button"));
    // Opens the panel of the window's width class when it is closed.
    void showDesktopPanel();
    // The bar's panel button (the subtitle sheet in full screen).
    Q_INVOKABLE void pressPanel();

    // The bar's counted buttons.
    Q_INVOKABLE void tapPlay();
    Q_INVOKABLE void tapCaptions();
    Q_INVOKABLE void tapFullscreen();
    // Every bar button ends with this: the controls stay another while.
    Q_INVOKABLE void afterPress();

    // The pointer over the video.
    Q_INVOKABLE void hovered();
    // One wheel step; `dy` > 0 scrolls up (louder).
    Q_INVOKABLE void wheel(double dy);

    // Runs the binding of a key.
    void runKey(PlayerKey key, QQuickItem* context);

    QString speedFaceText() const;
    QVariantList speedItems() const;
    Q_INVOKABLE void chooseSpeed(double rate);
    QList<MoreMenuItem> moreItems() const;
    QVariantList moreItemsValue() const;
    Q_INVOKABLE void chooseMore(const QString& value);
    bool chipInBar() const;
    QVariantMap tips() const;

    QCoro::Task<> openMore(QString part);
    QCoro::Task<> showFileInfo();

    PlayerMessenger* messenger() const { return _messenger.get(); }
    ResumeSnack& resumeSnack() { return *_resumeSnack; }
    ResumeSnack& noticeSnack() { return *_noticeSnack; }
    // After the open sequence seeked to where playback stopped last time.
    void showResumeSnack(double seconds);

    // Publishes the menu's commands (or clears them while not active).
    void publishMenuCommands();

signals:
    void panelChanged();
    void menusChanged();
    void chipInBarChanged();

private:
    QList<MpvTrack> _audioTracks() const;
    std::optional<QString> _currentAudioTrack() const;
    bool _gone() const;

    PlayerScreen& _screen;
    DesktopPageHooks _hooks;
    double _windowWidth = 1280;
    bool _panelOpenWide = true;
    bool _panelOpenNarrow = false;
    bool _disposed = false;
    std::unique_ptr<PlayerMessenger> _messenger;
    std::unique_ptr<ResumeSnack> _resumeSnack;
    std::unique_ptr<ResumeSnack> _noticeSnack;
};

// The key handler over the page: a focus scope that takes the keys rising
// from any focused item of the page, except from inside the caption
// inspector, and runs the page's bindings. Keys it does not bind go on (the
// menu bar's shortcuts among them).
class DesktopPlayerShortcuts : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(orvelle::DesktopPlayerPage* page READ page WRITE setPage NOTIFY pageChanged)

public:
    explicit DesktopPlayerShortcuts(QQuickItem* parent = nullptr);

    DesktopPlayerPage* page() const { return _page; }
    void setPage(DesktopPlayerPage* page);

    // Whether `item` lies inside a caption inspector.
    static bool insideCaptionInspector(const QQuickItem* item);

signals:
    void pageChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // A press on the page brings the keys back to it when the focus went
    // elsewhere (a closed menu or dialog left it nowhere).
    bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;
    // The first time the page is in a window it takes the keyboard focus.
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // Takes the focus back from an item of the page that is no longer shown.
    void _takeFocusFromHidden();
    // Takes the active focus itself, not for a child that held it before.
    void _takeKeys(Qt::FocusReason reason);

    QPointer<DesktopPlayerPage> _page;
    bool _focusTaken = false;
};

}  // namespace orvelle

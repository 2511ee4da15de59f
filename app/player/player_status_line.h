#pragma once
// The status line at the top of the desktop side panel: one text (the first
// that applies: an error, a slow open, a finished whole-video run, the
// caption status, then how far the captions lead the playhead) and the
// whole-video action (start, retry the missing windows, or the run menu).
// `desktopStatusLine` decides; PlayerStatusLine holds the value for the view
// and is rebuilt by the screen on every position event.

#include "app/core/base/whole_video_progress.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/player_translation.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace orvelle {

class PlayerScreen;
class PlayerWholeVideo;

// What the line reads of the screen.
struct StatusLineFacts {
    std::optional<QString> errorText;
    bool openSlow = false;
    // The attached whole-video run, with its windows still to retry.
    std::optional<WholeVideoProgress> run;
    int retryableGaps = 0;
    bool session = false;
    std::optional<CaptionStatus> captionStatus;
    // Seconds of ready captions from the playhead on.
    double leadSeconds = 0;
    bool captionsHidden = false;
    bool sourcesSettled = false;
    bool signedIn = false;
    // The video has something to translate: no whole-video run is offered
    // for one without sound or track, or a source that cannot be translated.
    bool translatable = true;
};

enum class StatusLineAction { none, confirm, retry, menu };

struct StatusLineValue {
    std::optional<QString> text;
    bool error = false;
    std::optional<QString> actionLabel;
    StatusLineAction action = StatusLineAction::none;
    friend bool operator==(const StatusLineValue&, const StatusLineValue&) = default;
};

// The lead part: "字幕已就绪" under a second of lead, else with how far ahead
// ("领先 N 秒", or whole minutes above 59 s); whole seconds, fraction dropped.
QString statusLineLeadText(double leadSeconds);
// needLogin, preparing, unsupported and noAudio.
bool panelHeaderShown(TranslateState state);
StatusLineValue desktopStatusLine(const StatusLineFacts& facts);

class PlayerStatusLine : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the player screen")
    // Text or null for nothing.
    Q_PROPERTY(QVariant text READ textValue NOTIFY changed)
    Q_PROPERTY(bool error READ error NOTIFY changed)
    // Text or null for no button.
    Q_PROPERTY(QVariant actionLabel READ actionLabelValue NOTIFY changed)
    // The status card heads the panel while translation waits for a
    // sign-in, is being prepared, or cannot run here.
    Q_PROPERTY(bool headerShown READ headerShown NOTIFY changed)

public:
    PlayerStatusLine(PlayerScreen& screen, PlayerWholeVideo& wholeVideo, QObject* parent = nullptr);

    const StatusLineValue& value() const { return _value; }
    QVariant textValue() const { return _value.text ? QVariant(*_value.text) : QVariant(); }
    bool error() const { return _value.error; }
    QVariant actionLabelValue() const { return _value.actionLabel ? QVariant(*_value.actionLabel) : QVariant(); }
    bool headerShown() const { return _headerShown; }

    // Reads the screen anew.
    void rebuild();
    // The action button.
    Q_INVOKABLE void act();

signals:
    void changed();

private:
    PlayerScreen& _screen;
    PlayerWholeVideo& _wholeVideo;
    StatusLineValue _value;
    bool _headerShown = false;
};

}  // namespace orvelle

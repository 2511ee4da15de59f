#pragma once
// What the player tells about translation before and during a session: the
// status strip over the caption, the translate chip, and which facts of the
// running session they read. Pure decisions; the screen gathers the facts.

#include "app/core/i18n/ui_text.h"
#include "app/player/player_translation.h"

#include <QString>

#include <optional>

namespace orvelle {

// What the status texts read of a running session.
struct SessionStatusFacts {
    // The current window's phase; none while it has no view yet.
    std::optional<WindowPhase> phase;
    std::optional<QString> errorCode;
    // None while the session runs.
    std::optional<QString> stopReason;
    // Where the file's audio ended, once a capture ran past it.
    std::optional<double> audioEndSeconds;
};

// The status before a session exists: none while an error text shows.
// `localSource`: a local file (else a page source); `demoActive`: the demo's
// captions are shown.
std::optional<CaptionStatus> preSessionStatus(TranslateState state, bool errorShown, bool localSource,
                                              bool demoActive);

// The status while a session exists, first match: the audio-ended error, the
// silent stretch's next-cue text, the window's phase status, the paused hint.
std::optional<CaptionStatus> sessionCaptionStatus(const SessionStatusFacts& session,
                                                  const std::optional<QString>& silentNextCueText,
                                                  bool pausedReadyHint);

// The next-cue hint's text for a cue starting at `cueStart` (the playhead's
// clock, before the user's caption offset is added back).
QString silentNextCueText(double cueStart, double captionOffset, bool pausedLongEnough);

// A window that is still being made: no view yet, or an early phase.
bool windowPending(std::optional<WindowPhase> phase);

enum class ChipAction { none, signIn, startTranslation, subtitleSheet };

// What the status card in the side panel reads.
struct StatusCardFacts {
    TranslateState state = TranslateState::preparing;
    std::optional<QString> errorText;
    bool localSource = true;
    bool demoActive = false;
    bool signingIn = false;
    // The open of a page source is slow.
    bool openSlow = false;
    // A page source's stream was lost and is shown as such.
    bool streamLost = false;
    // The screen has a pick-again callback and the error names a file to pick again.
    bool pickAgainShown = false;
    // The session's current window failed: the card takes the error colours.
    bool currentWindowFailed = false;
};

enum class CardButton { none, signIn, retry, backToPage, chooseFile };

struct StatusCardContent {
    // "error", "hourglass", "subtitles", "login", "info", "volume_off".
    QString icon;
    QString text;
    // A progress ring leads instead of the icon.
    bool busy = false;
    bool error = false;
    CardButton button = CardButton::none;
    QString buttonLabel;
    // A ring labelled "正在登录…" in place of the button.
    bool signingIn = false;
    // The demo clip's credit goes under the text.
    bool demoCredit = false;
    // The button stands under the row (errors always; the demo card when
    // the label does not fit beside the text).
    bool buttonBelowAlways = false;

    friend bool operator==(const StatusCardContent&, const StatusCardContent&) = default;
};

StatusCardContent statusCardContent(const StatusCardFacts& facts);

// Whether "登录 / 注册" fits beside the status text in a card `maxWidth`
// wide: widths of the laid-out texts, with the card's icon, gaps and the
// button's padding taken off.
bool labelFitsBeside(double textWidth, double labelWidth, double maxWidth);

// Whether the error asks to pick the file again (and a callback can do it).
bool pickAgainShown(bool hasPickAgain, bool localSource, const std::optional<QString>& errorText);

// The translate chip's content.
struct ChipDescription {
    QString label;
    // "hourglass", "login", "info", "volume_off", "translate".
    QString icon;
    // A small spinner replaces the icon.
    bool busy = false;
    ChipAction action = ChipAction::none;

    friend bool operator==(const ChipDescription&, const ChipDescription&) = default;
};

// `phase`: the current window's (none without a view); read in state `on`.
ChipDescription translateChip(TranslateState state, std::optional<WindowPhase> phase, bool signingIn);

// The chip stays over the video while the controls are hidden: translating
// and the current window not yet ready (nor known to be silent).
bool showChipWhenHidden(TranslateState state, std::optional<WindowPhase> phase);

}  // namespace orvelle

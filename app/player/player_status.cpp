/*
 * Turns plain facts about errors, translation state and the session into the texts, icons and
 * buttons the player shows. The functions keep no state of their own, so a caller may run them
 * again at will and compare the results. Branch order is priority order: in the card an error
 * comes before a slow open, and that before the translation state. Strip, card and chip each
 * switch over the same states separately, so a new state has to be handled in each of them.
 */
#include "app/player/player_status.h"

#include "app/core/i18n/ui_locale.h"
#include "app/web/site_switches.h"

namespace orvelle {

std::optional<CaptionStatus> preSessionStatus(TranslateState state, bool errorShown, bool localSource,
                                              bool demoActive) {
    if (errorShown)
        return std::nullopt;
    switch (state) {
    case TranslateState::preparing:
        return CaptionStatus{false, localSource ? UiText::statusIdentity() : UiText::fingerprinting(), false};
    case TranslateState::needLogin:
        return CaptionStatus{false, demoActive ? UiText::sampleCaptions() : UiText::loginToTranslate(), false};
    case TranslateState::unsupported:
        return CaptionStatus{false, UiText::remoteNotTranslatable(), true};
    case TranslateState::noAudio:
        return CaptionStatus{false, UiText::noAudioTrack(), true};
    // Both states leave the text to the session. The switch has no default, so a compiler that
    // checks enum switches can point out a state added later.
    case TranslateState::off:
    case TranslateState::on:
        break;
    }
    return std::nullopt;
}

std::optional<CaptionStatus> sessionCaptionStatus(const SessionStatusFacts& session,
                                                  const std::optional<QString>& silentNextCueText,
                                                  bool pausedReadyHint) {
    // This message needs a known end time and a session that has not stopped. Once there is a stop
    // reason, the lookup by phase and reason further down decides instead.
    if (session.errorCode == QLatin1String("audio_ended") && session.audioEndSeconds && !session.stopReason)
        return CaptionStatus{true, UiText::audioEndedAt(*session.audioEndSeconds), false};
    if (silentNextCueText)
        return CaptionStatus{false, *silentNextCueText, false};
    // The lookup may give nothing, and only then does the paused hint get its turn.
    if (auto status = UiText::captionStatus(session.phase, session.stopReason))
        return status;
    if (pausedReadyHint)
        return CaptionStatus{false, UiText::captionsReadyPressPlay(), false};
    return std::nullopt;
}

QString silentNextCueText(double cueStart, double captionOffset, bool pausedLongEnough) {
    if (pausedLongEnough)
        return UiText::captionsReadyPressPlay();
    // A cue at 60 with an offset of -2.5 is announced for 57.5.
    return UiText::nextCueAt(formatCoverageTime(cueStart + captionOffset));
}

StatusCardContent statusCardContent(const StatusCardFacts& facts) {
    StatusCardContent card;
    if (facts.errorText) {
        card.icon = QStringLiteral("error");
        card.text = *facts.errorText;
        card.error = true;
        card.buttonBelowAlways = true;
        // The first match picks the button. A page source leads back to its page when the stream
        // was lost or preparing was not finished. An error that fits none of the cases leaves the
        // card without a button.
        if (!facts.localSource && (facts.streamLost || facts.state == TranslateState::preparing))
            card.button = CardButton::backToPage;
        else if (facts.streamLost)
            card.button = CardButton::retry;
        else if (facts.pickAgainShown)
            card.button = CardButton::chooseFile;
    } else if (facts.openSlow) {
        card.icon = QStringLiteral("hourglass");
        card.text = UiText::openSlow();
        if (!facts.localSource)
            card.button = CardButton::backToPage;
    } else {
        switch (facts.state) {
        case TranslateState::preparing:
            card.icon = QStringLiteral("hourglass");
            card.text = facts.localSource ? UiText::statusIdentity() : UiText::fingerprinting();
            card.busy = true;
            break;
        case TranslateState::needLogin:
            card.icon = facts.demoActive ? QStringLiteral("subtitles") : QStringLiteral("login");
            card.text = facts.demoActive ? UiText::sampleCaptions() : UiText::loginToTranslate();
            card.demoCredit = facts.demoActive;
            // The button stays none during a sign-in, so a press on the card cannot start a second
            // one.
            if (facts.signingIn)
                card.signingIn = true;
            else
                card.button = CardButton::signIn;
            break;
        case TranslateState::unsupported:
            card.icon = QStringLiteral("info");
            card.text = UiText::remoteNotTranslatable();
            break;
        case TranslateState::noAudio:
            card.icon = QStringLiteral("volume_off");
            card.text = UiText::noAudioTrack();
            break;
        // Icon and text stay empty here, since the card has nothing to say once translation can
        // run.
        case TranslateState::off:
        case TranslateState::on:
            break;
        }
    }
    // This comes after the branches because it only adds the error colours. Icon, text and button
    // stay as chosen above.
    if (facts.currentWindowFailed)
        card.error = true;
    // The label is derived from the final button in one place, so the two cannot disagree. With
    // none it stays empty.
    switch (card.button) {
    case CardButton::none: break;
    case CardButton::signIn: card.buttonLabel = UiText::signIn(); break;
    case CardButton::retry: card.buttonLabel = UiText::retry(); break;
    case CardButton::backToPage: card.buttonLabel = UiText::backToPage(); break;
    case CardButton::chooseFile: card.buttonLabel = UiText::chooseFile(); break;
    }
    return card;
}

// For a card 300 wide and a label 80 wide, 300 - 38 - 128 leaves 134 for the text, and a text of
// exactly 134 still fits.
bool labelFitsBeside(double textWidth, double labelWidth, double maxWidth) {
    // The icon (20), the gaps after it (10) and before the button (8), and
    // the button's own padding (48) around its label.
    return textWidth <= maxWidth - 20 - 10 - 8 - (labelWidth + 48);
}

// The error is recognised by its whole translated text, not by a code. Whoever sets the message
// must use the same wording in the same language, or the button to choose a file does not appear.
bool pickAgainShown(bool hasPickAgain, bool localSource, const std::optional<QString>& errorText) {
    if (!hasPickAgain || !localSource || !errorText)
        return false;
    return *errorText ==
               tr(QStringLiteral("找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件")) ||
           *errorText == UiText::pickNotMediaFile();
}

bool windowPending(std::optional<WindowPhase> phase) {
    if (!phase)
        return true;
    switch (*phase) {
    case WindowPhase::lookup:
    case WindowPhase::extracting:
    case WindowPhase::submitting:
    case WindowPhase::waiting:
        return true;
    // A phase added to the enum lands here and counts as settled, so the chip shows no spinner for
    // it until it is listed above.
    default:
        return false;
    }
}

ChipDescription translateChip(TranslateState state, std::optional<WindowPhase> phase, bool signingIn) {
    switch (state) {
    case TranslateState::preparing:
        return {UiText::fingerprinting(), QStringLiteral("hourglass"), false, ChipAction::none};
    case TranslateState::needLogin:
        if (signingIn)
            return {UiText::signingIn(), QStringLiteral("login"), false, ChipAction::none};
        return {UiText::loginToTranslate(), QStringLiteral("login"), false, ChipAction::signIn};
    case TranslateState::unsupported:
        return {UiText::remoteNotTranslatable(), QStringLiteral("info"), false, ChipAction::none};
    case TranslateState::noAudio:
        return {UiText::noAudioTrack(), QStringLiteral("volume_off"), false, ChipAction::none};
    case TranslateState::off:
        return {UiText::startTranslation(), QStringLiteral("translate"), false, ChipAction::startTranslation};
    case TranslateState::on:
        break;
    }
    return {UiText::chip(phase), QStringLiteral("translate"), windowPending(phase), ChipAction::subtitleSheet};
}

// An empty phase compares unequal to both values, so a window without a view keeps the chip
// visible. With ready or noSpeech it goes away together with the controls.
bool showChipWhenHidden(TranslateState state, std::optional<WindowPhase> phase) {
    return state == TranslateState::on && phase != WindowPhase::ready && phase != WindowPhase::noSpeech;
}

}  // namespace orvelle

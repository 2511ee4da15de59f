/*
 * Chooses one text and at most one action for the side panel, then keeps them for the view.
 * rebuild collects the facts from the screen and the whole-video object, lets a pure function
 * decide, and signals only on a difference. act runs the action stored by the last rebuild, so a
 * press does what the button showed.
 */
#include "app/player/player_status_line.h"

#include "app/captions/desktop_caption_status_line.h"
#include "app/core/base/async.h"
#include "app/core/i18n/ui_locale.h"
#include "app/player/player_screen.h"
#include "app/player/player_whole_video.h"
#include "app/player/screen_services.h"
#include "app/translation/whole_video_runs.h"

#include <cmath>

namespace orvelle {

QString statusLineLeadText(double leadSeconds) {
    // The finite check comes before the cast because converting NaN or infinity to an integer is
    // undefined. A lead of 0.9 becomes 0 and gives the plain ready text, while 75.8 counts as 75.
    const qint64 lead = std::isfinite(leadSeconds) && leadSeconds > 0 ? qint64(std::trunc(leadSeconds)) : 0;
    if (lead < 1)
        return UiText::captionsReady();
    return orvelle::tr(QStringLiteral("字幕已就绪")) + QStringLiteral(" · ") + UiText::leadBy(lead);
}

bool panelHeaderShown(TranslateState state) {
    switch (state) {
    case TranslateState::needLogin:
    case TranslateState::preparing:
    case TranslateState::unsupported:
    case TranslateState::noAudio: return true;
    case TranslateState::off:
    case TranslateState::on: return false;
    }
    return false;
}

StatusLineValue desktopStatusLine(const StatusLineFacts& facts) {
    // The text stays unset when there is no session and no error, slow open or finished run.
    StatusLineValue line;
    const bool done = facts.run && facts.run->state == WholeVideoState::done;
    if (facts.errorText) {
        line.text = facts.errorText;
        line.error = true;
    } else if (facts.openSlow) {
        line.text = UiText::openSlow();
    } else if (done) {
        line.text = UiText::wholeVideoDoneText(*facts.run);
    } else if (!facts.session) {
    } else if (facts.captionStatus) {
        line.text = facts.captionStatus->text;
        line.error = facts.captionStatus->error;
    } else {
        line.text = statusLineLeadText(facts.leadSeconds);
    }
    // This runs after the choice, so the hidden-captions flag is taken into account whichever text
    // won.
    line.text = captionStatusText(line.text, facts.captionsHidden, line.error);

    // A finished run offers an action only while gaps remain. Done with 0 gaps returns the text
    // alone, done with 3 gaps offers the retry.
    const bool retry = done && facts.retryableGaps > 0;
    if (!facts.sourcesSettled || !facts.signedIn || !facts.translatable || (done && !retry))
        return line;
    if (!facts.run) {
        line.actionLabel = UiText::wholeVideoShort();
        line.action = StatusLineAction::confirm;
    } else if (retry) {
        line.actionLabel = UiText::retryWholeVideoGaps();
        line.action = StatusLineAction::retry;
    } else {
        line.actionLabel = UiText::wholeVideoChip(*facts.run);
        // A run without a chip label gets no action either, so act cannot open a menu that has no
        // visible button.
        line.action = line.actionLabel ? StatusLineAction::menu : StatusLineAction::none;
    }
    return line;
}

PlayerStatusLine::PlayerStatusLine(PlayerScreen& screen, PlayerWholeVideo& wholeVideo, QObject* parent)
    : QObject(parent), _screen(screen), _wholeVideo(wholeVideo) {}

void PlayerStatusLine::rebuild() {
    if (_screen.disposed())
        return;
    StatusLineFacts facts;
    if (!_screen.errorText().isEmpty())
        facts.errorText = _screen.errorText();
    if (WholeVideoWork* run = _wholeVideo.run()) {
        facts.run = run->progress();
        facts.retryableGaps = wholeVideoRetryableGaps(*run);
    }
    PlayerTranslation* translation = _screen.translation();
    facts.session = translation && translation->session();
    facts.captionStatus = _screen.captionFeed()->captionStatus();
    facts.leadSeconds = _wholeVideo.lead(_screen.position());
    facts.captionsHidden = _screen.captionsHidden();
    facts.openSlow = _screen.openSlow();
    facts.sourcesSettled = _screen.sourcesSettled();
    facts.signedIn = _screen.services().canTranslate();
    const TranslateState state = _screen.translateState();
    facts.translatable = state != TranslateState::noAudio && state != TranslateState::unsupported;
    StatusLineValue value = desktopStatusLine(facts);
    const bool header = panelHeaderShown(_screen.translateState());
    // Position events arrive often, and this comparison keeps the view from updating when nothing
    // it shows has changed.
    if (value == _value && header == _headerShown)
        return;
    _value = std::move(value);
    _headerShown = header;
    emit changed();
}

void PlayerStatusLine::act() {
    if (_screen.disposed())
        return;
    switch (_value.action) {
    case StatusLineAction::none: return;
    // The work runs as a task of the screen, so act returns without waiting for it to finish.
    case StatusLineAction::confirm: _screen.tasks().start(_wholeVideo.confirm(), "whole video confirm"); return;
    case StatusLineAction::retry: _screen.tasks().start(_wholeVideo.runWholeVideo(), "whole video retry"); return;
    case StatusLineAction::menu: _screen.tasks().start(_wholeVideo.openMenu(), "whole video menu"); return;
    }
}

}  // namespace orvelle

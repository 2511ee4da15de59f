/*
 * Holds the last decided card content for QML and signals a change only when new facts lead to
 * different content, so the screen may pass its facts as often as it likes.
 */
#include "app/player/player_status_card.h"

namespace orvelle {

PlayerStatusCard::PlayerStatusCard(QObject* parent) : QObject(parent) {}

void PlayerStatusCard::setFacts(const StatusCardFacts& facts) {
    StatusCardContent next = statusCardContent(facts);
    if (next == _content)
        return;
    _content = std::move(next);
    emit changed();
}

void PlayerStatusCard::setCredit(QString title, QString source) {
    _creditTitle = std::move(title);
    _creditSource = std::move(source);
    emit changed();
}

QString PlayerStatusCard::signingInText() const { return UiText::signingIn(); }

bool PlayerStatusCard::fitsBeside(double textWidth, double labelWidth, double maxWidth) const {
    return labelFitsBeside(textWidth, labelWidth, maxWidth);
}

void PlayerStatusCard::press() {
    // QML can call this at any time, so a card without a button stays silent.
    if (_content.button != CardButton::none)
        emit buttonPressed(_content.button);
}

}  // namespace orvelle

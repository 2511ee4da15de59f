/*
 * Supplies the text names of the translation states and the out-of-line destructor of the
 * PlayerTranslation interface.
 */
#include "app/player/player_translation.h"

namespace orvelle {

QString translateStateName(TranslateState state) {
    switch (state) {
    case TranslateState::preparing: return QStringLiteral("preparing");
    case TranslateState::needLogin: return QStringLiteral("needLogin");
    case TranslateState::unsupported: return QStringLiteral("unsupported");
    case TranslateState::noAudio: return QStringLiteral("noAudio");
    case TranslateState::off: return QStringLiteral("off");
    case TranslateState::on: return QStringLiteral("on");
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // about an unnamed state.
    return QStringLiteral("preparing");
}

PlayerTranslation::~PlayerTranslation() = default;

}  // namespace orvelle

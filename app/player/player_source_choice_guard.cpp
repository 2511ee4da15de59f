/*
 * Compares the screen's present facts with an earlier snapshot, and lets the holder of that
 * snapshot take in a change it caused itself.
 */
#include "app/player/player_source_choice_guard.h"

namespace orvelle {

bool PlayerSourceChoiceGuard::current(const SourceChoiceFacts& now) const {
    return now.mounted && now.active && now.source == _snapshot.source &&
           now.sourceLocation == _snapshot.sourceLocation && now.mediaId == _snapshot.mediaId &&
           now.material == _snapshot.material && now.sessionCounter == _snapshot.sessionCounter &&
           now.languages == _snapshot.languages && now.startGeneration == _snapshot.startGeneration &&
           now.languageGeneration == _snapshot.languageGeneration;
}

// Only the two counters move. If an own stop raised one from 4 to 5, facts with 5 pass again and 6
// still fails.
void PlayerSourceChoiceGuard::afterOwnStop(int languageGeneration, int startGeneration) {
    _snapshot.languageGeneration = languageGeneration;
    _snapshot.startGeneration = startGeneration;
}

}  // namespace orvelle

#pragma once
// The notice that a newer version fixes the failure that just happened: a
// snack bar of 8 seconds with an "update" action. The player shows it for a
// fix it took from FailureFixes, through its own messenger, so that it sits
// in the video column above the control bar like the player's other notices.
//
//     if (auto pending = fixes.take({"local", "app_player"}, window))
//         showFailureUpdate(screen.page()->messenger(), services, *pending);

#include "app/core/failure_fixes.h"
#include "app/core/snack_bar.h"

#include <chrono>

namespace orvelle {

class PlayerMessenger;
class ScreenServices;

inline constexpr std::chrono::milliseconds kFailureUpdateDuration{8000};

// Shows the notice (nothing without a messenger) and marks it shown.
void showFailureUpdate(SnackBar* messenger, ScreenServices& services, const PendingFix& pending);
void showFailureUpdate(PlayerMessenger* messenger, ScreenServices& services, const PendingFix& pending);
// The fix's notice was shown: never again in this run; reported.
void markFailureUpdateShown(ScreenServices& services, const PendingFix& pending);
// The notice's action: starts the download, naming the failure's code.
SnackBar::Action failureUpdateAction(ScreenServices& services, const PendingFix& pending);

}  // namespace orvelle

#pragma once
// A sign-in that one screen starts and another finishes once the browser
// comes back: which screen asked for it. The container holds one for the
// process and a slot for the hand-off in progress, which every start clears:
// the loopback listener of an earlier run is gone, so nothing it waited for
// can arrive.

#include <QString>

namespace orvelle {

struct LoginHandoff {
    // The screen that started the sign-in ("player", "menu", ...).
    QString source;

    bool operator==(const LoginHandoff&) const = default;
};

}  // namespace orvelle

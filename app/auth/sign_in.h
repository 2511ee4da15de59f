#pragma once
// The one way every screen asks the user to sign in (the player before a
// translation, the settings page, the library's account item, the app menu),
// and the one way the account page signs out. `signIn` runs the browser
// sign-in through the session service and explains the outcomes the user can
// act on: the loopback port is taken, or the service cannot be reached (with
// a retry). Any other outcome goes back to the caller unexplained. Dialogs
// open over `context` and are skipped when that view is gone by then.

#include "app/auth/auth_service.h"
#include "app/auth/login_types.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <qcorotask.h>

#include <functional>

class QQuickItem;

namespace orvelle {

struct SignInOptions {
    // Asked for to start a translation.
    bool toTranslate = false;
    // Handed to the session service unchanged, for telemetry.
    nlohmann::ordered_json pageVideo;
    // The display name of a native method that has just failed; none here.
    QString failedMethod;
};

// How the sign-in's dialogs are shown. Empty members use the app's alert
// dialogs; tests put their own in.
struct SignInDialogs {
    // The loopback port is taken: a notice with one OK button.
    std::function<QCoro::Task<>(QQuickItem* context)> portInUse;
    // The service cannot be reached: true when the user asks to try again.
    std::function<QCoro::Task<bool>(QQuickItem* context)> offline;
    // Signed out, but the stored token could not be deleted from this
    // computer (it was revoked at the service): a notice with one OK button.
    std::function<QCoro::Task<>(QQuickItem* context)> tokenKept;
};

QCoro::Task<LoginOutcome> signIn(QQuickItem* context, AuthService& auth, SignInOptions options = {},
                                 SignInDialogs dialogs = {});

// Signs out and, when the stored token could not be deleted, tells the user.
QCoro::Task<SignOutResult> signOut(QQuickItem* context, AuthService& auth, SignInDialogs dialogs = {});

// The texts of the dialogs, for the views and tests.
QString signOutTokenKeptText();

}  // namespace orvelle

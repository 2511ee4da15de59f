/*
 * Wraps the session service's login and logout with the dialogs that explain their results.
 * `signIn` awaits the login, then picks a dialog from the outcome and the service's last failure;
 * a retry calls `signIn` again with the same dialogs. `signOut` shows a notice only when the
 * stored token remains. The view and the service may be destroyed during an await, so both are
 * held through `QPointer` and tested again before use.
 */
#include "app/auth/sign_in.h"

#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/app_dialog.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>

namespace orvelle {

namespace {

// The platform's own button labels.
QString okLabel() { return QCoreApplication::translate("QPlatformTheme", "OK"); }
QString closeLabel() { return QCoreApplication::translate("QPlatformTheme", "Close"); }

QCoro::Task<> showNotice(QQuickItem* context, QString title, QString text) {
    const QString ok = okLabel();
    AppDialogBuilder builder = appAlertDialog(title, text, [ok](AppDialog& d) -> QList<AppDialogAction*> {
        // The button's handler can outlive the dialog, so it holds a guarded pointer and does
        // nothing once the dialog is gone.
        QPointer<AppDialog> dialog(&d);
        return {new AppDialogAction(
            ok, [dialog] {
                if (dialog)
                    dialog->close(true);
            },
            /*primary*/ true)};
    });
    // The answer is dropped: however the notice is closed, the caller simply goes on.
    co_await showAppDialog(context, builder);
}

QCoro::Task<> portInUseDialog(QQuickItem* context) {
    const QString title = UiText::signIn();
    const QString text = UiText::loginPortInUse();
    co_await showNotice(context, title, text);
}

QCoro::Task<bool> offlineDialog(QQuickItem* context) {
    const QString close = closeLabel();
    const QString retry = UiText::retry();
    AppDialogBuilder builder =
        appAlertDialog(UiText::signIn(), UiText::signInOffline(), [close, retry](AppDialog& d) -> QList<AppDialogAction*> {
            QPointer<AppDialog> dialog(&d);
            return {new AppDialogAction(close,
                                        [dialog] {
                                            if (dialog)
                                                dialog->close(false);
                                        }),
                    new AppDialogAction(
                        retry,
                        [dialog] {
                            if (dialog)
                                dialog->close(true);
                        },
                        /*primary*/ true)};
        });
    // A dialog that ends without an answer counts as Close, so only the retry button gives true.
    const std::optional<QVariant> answer = co_await showAppDialog(context, builder);
    co_return answer && answer->toBool();
}

QCoro::Task<> tokenKeptDialog(QQuickItem* context) {
    const QString title = UiText::signOut();
    const QString text = signOutTokenKeptText();
    co_await showNotice(context, title, text);
}

// Fills only the empty members, so every dialog can then be called without a test. Running it
// again on a filled set changes nothing, which the retry in `signIn` relies on.
SignInDialogs withDefaults(SignInDialogs dialogs) {
    if (!dialogs.portInUse)
        dialogs.portInUse = portInUseDialog;
    if (!dialogs.offline)
        dialogs.offline = offlineDialog;
    if (!dialogs.tokenKept)
        dialogs.tokenKept = tokenKeptDialog;
    return dialogs;
}

}  // namespace

QString signOutTokenKeptText() {
    return tr(QStringLiteral("已退出登录，但这台电脑上保存的登录信息没能删除。它已经失效，不会再被使用。"));
}

QCoro::Task<LoginOutcome> signIn(QQuickItem* context, AuthService& auth, SignInOptions options,
                                 SignInDialogs dialogs) {
    const SignInDialogs shown = withDefaults(std::move(dialogs));
    // After the first await the raw `context` and `auth` may dangle; from there on only these
    // guarded pointers are used.
    const QPointer<QQuickItem> screen(context);
    const QPointer<AuthService> service(&auth);
    // A sign-in that already runs is joined; its own caller explains it.
    const bool running = auth.signingIn();

    AuthService::LoginArgs args;
    args.pageVideo = options.pageVideo;
    args.emailOnly = false;
    args.toTranslate = options.toTranslate;
    const LoginOutcome outcome = co_await auth.login(args);

    QQuickItem* view = screen.data();
    if (!view)
        co_return outcome;
    if (outcome == LoginOutcome::portInUse) {
        co_await shown.portInUse(view);
        co_return LoginOutcome::portInUse;
    }
    // With the service gone there is no failure to compare, so the test below is false and the
    // outcome is returned as it is.
    const std::optional<LoginFailure> failure = service ? service->lastFailure() : std::nullopt;
    // `running` was read before the login, when it could still tell a joined sign-in from one
    // started here. A timeout in a sign-in started here offers the retry; a joined one just
    // returns `failed`.
    if (outcome == LoginOutcome::failed && !running &&
        (failure == LoginFailure::network || failure == LoginFailure::timeout)) {
        const bool retry = co_await shown.offline(view);
        // The view is fetched again because it may have been destroyed while the dialog was open.
        QQuickItem* again = screen.data();
        // Declining the retry turns `failed` into `cancelled`, so the caller does not see a
        // failure the user has already been told about.
        if (!retry || !service || !again)
            co_return LoginOutcome::cancelled;
        SignInOptions retryOptions;
        retryOptions.toTranslate = options.toTranslate;
        retryOptions.pageVideo = options.pageVideo;
        // Each retry nests one more call, and reads `signingIn()` afresh: a sign-in started
        // elsewhere while the dialog was open is joined.
        const LoginOutcome retried = co_await signIn(again, *service, retryOptions, shown);
        co_return retried;
    }
    co_return outcome;
}

QCoro::Task<SignOutResult> signOut(QQuickItem* context, AuthService& auth, SignInDialogs dialogs) {
    const SignInDialogs shown = withDefaults(std::move(dialogs));
    const QPointer<QQuickItem> screen(context);
    const SignOutResult result = co_await auth.logout();
    // The result is returned whether or not the notice can be shown, so a caller can still read
    // `storedTokenKept` when the view is gone.
    if (result.storedTokenKept) {
        if (QQuickItem* view = screen.data())
            co_await shown.tokenKept(view);
    }
    co_return result;
}

}  // namespace orvelle

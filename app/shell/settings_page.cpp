/*
 * Feeds the settings view with texts and flags computed from the services on each read, and writes
 * the user's choices back to them. A change of the store, the sign-in or the interface language
 * comes out as the single `changed` signal, on which the view reads its properties again, so a
 * setter here only has to write to the store. Choices that need a sheet or a dialog run as
 * coroutines started in `_tasks`; they hold the page by a QPointer and look at it again after each
 * wait, since it may be gone by then. The builder at the end makes page and view together and
 * hands the page to the view.
 */
#include "app/shell/settings_page.h"

#include "app/auth/auth_service.h"
#include "app/auth/sign_in.h"
#include "app/core/base/async.h"
#include "app/core/i18n/languages.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/snack_bar.h"
#include "app/core/store/app_settings.h"
#include "app/player/screen_services.h"
#include "app/shell/desktop_about.h"
#include "app/shell/desktop_library.h"
#include "app/player/language_pickers.h"
#include "app/telemetry/analytics.h"

#include <QDebug>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTextBoundaryFinder>
#include <QVariantMap>

namespace orvelle {

namespace {

QVariantMap row(const QString& value, const QString& label, bool checked) {
    return {{QStringLiteral("value"), value}, {QStringLiteral("label"), label}, {QStringLiteral("checked"), checked}};
}

// The snack bar of the window `context` stands in.
void windowSnack(QQuickItem* context, const QString& text) {
    // Without a view, or with no bar for its window, the message is dropped without a word.
    if (SnackBar* bar = context ? SnackBar::of(context) : nullptr)
        bar->show(text);
}

}  // namespace

SettingsPage::SettingsPage(ScreenServices& services, bool inDialog, QObject* parent)
    : QObject(parent), _services(services), _inDialog(inDialog) {
    // Three sources share one signal: the language line and all translated labels depend on the
    // locale, the account rows on the sign-in, the rest on the store. A new property backed by
    // another source needs its own connection here.
    services.settings().addListener(this, [this] { emit changed(); });
    connect(&services.auth(), &AuthService::changed, this, &SettingsPage::changed);
    connect(&UiLocaleNotifier::instance(), &UiLocaleNotifier::changed, this, &SettingsPage::changed);
    // Reads `_view` when a message is shown, not now: at this point no view has been set yet.
    _snack = [this](const QString& text) { windowSnack(_view, text); };
}

// An index outside 0 to 2 is ignored, as is the section already shown, so `sectionChanged` means a
// real move. A fourth section needs the bound raised here.
void SettingsPage::selectSection(int section) {
    if (section < 0 || section > 2 || section == _section)
        return;
    _section = section;
    emit sectionChanged();
}

// The label comes from `locale`, the language in use; `setting` only decides whether the
// follow-system prefix is put before it. A locale missing from the list is shown by its bare code.
QString SettingsPage::uiLanguageLineOf(const QString& setting, const QString& locale) {
    QString label = locale;
    for (const UiLocaleChoice& choice : uiLocales()) {
        if (choice.code == locale)
            label = choice.label;
    }
    if (setting.isEmpty())
        return UiText::followSystem() + QStringLiteral(" \u00B7 ") + label;
    return label;
}

// Any value other than "light" and "system", the empty one included, reads as dark.
// `appearanceRows` makes the same choice, so the line and the checked row agree; change both
// together.
QString SettingsPage::appearanceLineOf(const QString& appearance) {
    if (appearance == QLatin1String("light"))
        return UiText::appearanceLight();
    if (appearance == QLatin1String("system"))
        return UiText::followSystem();
    return UiText::appearanceDark();
}

QString SettingsPage::initialOf(const QString& email) {
    if (email.isEmpty())
        return QStringLiteral("?");
    // Cuts at a grapheme and not at a QChar, so that a surrogate pair or a letter with a combining
    // accent stays whole: for "e" followed by U+0301 the boundary is 2 and both units are kept.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, email);
    const qsizetype end = finder.toNextBoundary();
    // With no boundary found `end` is -1, and the whole text is taken instead.
    return email.left(end > 0 ? end : email.size()).toUpper();
}

QVariantList SettingsPage::uiLanguageRows(const QString& stored) {
    // Following the system is stored as the empty string, so this row carries an empty value and
    // is checked when nothing is stored. A stored code that is not in the list leaves no row
    // checked.
    QVariantList rows{row(QString(), UiText::followSystem(), stored.isEmpty())};
    for (const UiLocaleChoice& choice : uiLocales())
        rows.append(row(choice.code, choice.label, stored == choice.code));
    return rows;
}

QVariantList SettingsPage::appearanceRows(const QString& stored) {
    // Maps an unknown or empty stored value to "dark" first, so exactly one of the three rows is
    // checked.
    const QString checked =
        stored == QLatin1String("light") || stored == QLatin1String("system") ? stored : QStringLiteral("dark");
    QVariantList rows;
    for (const auto& [value, label] : {std::pair{QStringLiteral("dark"), UiText::appearanceDark()},
                                       std::pair{QStringLiteral("light"), UiText::appearanceLight()},
                                       std::pair{QStringLiteral("system"), UiText::followSystem()}})
        rows.append(row(value, label, value == checked));
    return rows;
}

QString SettingsPage::uiLanguageLine() const {
    return uiLanguageLineOf(_services.settings().uiLanguage(), currentUiLocale());
}

QString SettingsPage::appearanceLine() const { return appearanceLineOf(_services.settings().appearance()); }

QString SettingsPage::subtitleLanguageLine() const { return languageLabel(_services.settings().targetLanguage()); }

QString SettingsPage::subtitleMode() const { return subtitleModeName(_services.settings().subtitleMode()); }

bool SettingsPage::autoTranslate() const { return _services.settings().autoTranslate(); }

// Holding a token is what counts as signed in; the email may still be empty then, which the
// initial and the title below allow for.
bool SettingsPage::signedIn() const { return _services.auth().token().has_value(); }

bool SettingsPage::signingIn() const { return _services.auth().signingIn(); }

QString SettingsPage::accountInitial() const { return initialOf(_services.auth().email()); }

QString SettingsPage::accountTitle() const {
    const QString email = _services.auth().email();
    return email.isEmpty() ? UiText::signedInAs() : email;
}

// The QPointer turns null by itself when the view is destroyed, and `viewChanged` is not emitted
// for that, so code here tests `_view` at each use.
void SettingsPage::setView(QQuickItem* view) {
    if (_view == view)
        return;
    _view = view;
    emit viewChanged();
}

void SettingsPage::close() {
    if (AppDialog* dialog = _view ? AppDialog::enclosing(_view) : nullptr)
        dialog->dismiss();
}

void SettingsPage::openAbout() {
    _tasks.start(showDesktopAbout(_view, _services), "settings about");
}

// The arguments are taken by value because they must live in the coroutine's frame while the sheet
// is open; references to the caller's temporaries would dangle after the first suspension.
QCoro::Task<> SettingsPage::_choose(QVariantList rows, QString title, std::function<void(const QString&)> store) {
    QPointer<SettingsPage> self(this);
    SheetContentBuilder content = [rows](AppDialog& dialog, QQmlEngine& engine) -> QQuickItem* {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/ChoiceSheetList.qml")));
        auto* list = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("rows"), rows}, {QStringLiteral("appDialog"), QVariant::fromValue(&dialog)}},
            engine.rootContext()));
        // Null covers both a component that failed to load and a root object that is not a
        // QQuickItem; the log line is the only trace of it here.
        if (!list)
            qWarning() << "settings: cannot build the choices:" << component.errorString();
        return list;
    };
    auto asking = showAdaptiveSheet(_view, std::move(content), title);
    const std::optional<QVariant> chosen = co_await std::move(asking);
    // Only a missing result means that nothing was chosen. An empty string is a real choice, that
    // of following the system, and must reach `store`.
    if (!self || !chosen)
        co_return;
    store(chosen->toString());
}

void SettingsPage::pickUiLanguage() {
    AppSettings& settings = _services.settings();
    // The callback refers to the settings, which belong to the services and not to the page. The
    // checked row is fixed when the sheet opens.
    _tasks.start(_choose(uiLanguageRows(settings.uiLanguage()), UiText::uiLanguage(),
                         [&settings](const QString& value) { settings.setUiLanguage(value); }),
                 "settings ui language");
}

void SettingsPage::pickAppearance() {
    AppSettings& settings = _services.settings();
    _tasks.start(_choose(appearanceRows(settings.appearance()), UiText::appearance(),
                         [&settings](const QString& value) { settings.setAppearance(value); }),
                 "settings appearance");
}

void SettingsPage::pickSubtitleLanguage() {
    _tasks.start(pickSubtitleLanguageTask(), "settings subtitle language");
}

QCoro::Task<> SettingsPage::pickSubtitleLanguageTask() {
    QPointer<SettingsPage> self(this);
    AppSettings& settings = _services.settings();
    Analytics& analytics = _services.analytics();
    const QString current = settings.targetLanguage();
    auto picking = pickLanguage(_view, current, UiText::subtitleLanguage());
    const std::optional<QString> code = co_await std::move(picking);
    // Compares with the setting as it is now, not with `current`: if it went from "en" to "de"
    // while the picker was open and the user picks "de", nothing is reported or written.
    if (!self || !code || *code == settings.targetLanguage())
        co_return;
    ControlArgs args;
    args.option = "target";
    analytics.control(QStringLiteral("language_change"), args);
    settings.setTargetLanguage(*code);
}

void SettingsPage::chooseSubtitleMode(const QString& mode) {
    AppSettings& settings = _services.settings();
    // An unknown mode name falls back to the mode already stored, so it changes nothing.
    settings.setSubtitleMode(subtitleModeFromName(mode).value_or(settings.subtitleMode()));
}

void SettingsPage::setAutoTranslate(bool value) {
    AppSettings& settings = _services.settings();
    // Stops a call that brings the stored value back from being counted in telemetry as a use of
    // the switch.
    if (value == settings.autoTranslate())
        return;
    _services.analytics().control(value ? QStringLiteral("auto_translate_on") : QStringLiteral("auto_translate_off"));
    settings.setAutoTranslate(value);
}

void SettingsPage::signIn() {
    // A second press while a sign-in is running must not start another one.
    if (signedIn() || signingIn())
        return;
    _tasks.start(_signIn(), "settings sign-in");
}

QCoro::Task<> SettingsPage::_signIn() {
    QPointer<SettingsPage> self(this);
    // The name is qualified because inside the class a plain `signIn` finds the member function
    // and hides the free one.
    auto signingIn = orvelle::signIn(_view, _services.auth());
    const LoginOutcome outcome = co_await std::move(signingIn);
    // Only a page still on screen tells of it.
    if (self && self->_view && self->_snack && (outcome == LoginOutcome::invalid || outcome == LoginOutcome::failed))
        self->_snack(UiText::signInFailed());
}

void SettingsPage::openAccount() {
    // Signed in, this opens the account page; signed out, the sign-in.
    QPointer<QQuickItem> context = _view;
    ScreenServices& services = _services;
    // The lambda captures nothing and takes what it needs as parameters, which are copied into the
    // coroutine's frame. Captures would live in the temporary lambda and be gone once this
    // statement ends, while the task goes on.
    _tasks.start(
        [](QPointer<QQuickItem> context, ScreenServices& services) -> QCoro::Task<> {
            if (!context)
                co_return;
            auto opening = openDesktopAccount(context, services);
            co_await std::move(opening);
        }(context, services),
        "settings account");
}

SheetContentBuilder settingsPage(ScreenServices& services, bool inDialog) {
    ScreenServices* s = &services;
    return [s, inDialog](AppDialog&, QQmlEngine& engine) -> QQuickItem* {
        // The page has to exist before the view, which receives it as an initial property, so for
        // a moment it has no parent.
        auto* page = new SettingsPage(*s, inDialog);
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Orvelle/shell/SettingsPageView.qml")));
        auto* view = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
            {{QStringLiteral("page"), QVariant::fromValue(page)}}, engine.rootContext()));
        if (!view) {
            qWarning() << "settings: cannot build the page:" << component.errorString();
            // No view took the page over, so it is deleted by hand.
            delete page;
            return nullptr;
        }
        // From here the page lives exactly as long as its view, and its running tasks end with it.
        page->setParent(view);
        return view;
    };
}

QCoro::Task<> showDesktopSettings(QQuickItem* context, ScreenServices& services) {
    auto showing = showDesktopPage(context, settingsPage(services, true));
    co_await std::move(showing);
}

}  // namespace orvelle

/*
 * Builds the dark and light colour sets and carries the chosen one to windows and dialogs. A
 * change of mode or of the system's preference rebuilds the theme and emits changed, on which
 * bound views update the root look. The root's style values are then copied to the looks of the
 * window and the engine. dressWindow must succeed once first, since it records the root look that
 * the other dressing steps copy from.
 */
#include "app/core/theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQml/qqml.h>

namespace orvelle {

namespace {

QColor hex(const char* c) { return QColor(QLatin1String(c)); }
const QColor kWhite(Qt::white);
const QColor kBlack(Qt::black);
const QColor kTransparent(Qt::transparent);

// The surface containers grow lighter step by step from Lowest to Highest, so a higher level
// stands out from the dark surface; keep that order when changing a shade.
ColorScheme darkScheme() {
    ColorScheme s;
    s.primary = hex("#F5A623");
    s.onPrimary = hex("#10161D");
    s.primaryContainer = hex("#3A2C12");
    s.onPrimaryContainer = hex("#FFE3AD");
    s.secondary = hex("#FFB84D");
    s.onSecondary = hex("#10161D");
    s.secondaryContainer = hex("#3A2C12");
    s.onSecondaryContainer = hex("#FFF6E8");
    s.tertiary = hex("#FFF6E8");
    s.onTertiary = hex("#10161D");
    s.tertiaryContainer = hex("#26313C");
    s.onTertiaryContainer = hex("#FFF6E8");
    s.error = hex("#F2B8B5");
    s.onError = hex("#601410");
    s.errorContainer = hex("#8C1D18");
    s.onErrorContainer = hex("#F9DEDC");
    s.surface = hex("#10161D");
    s.onSurface = hex("#FFF6E8");
    s.surfaceDim = hex("#10161D");
    s.surfaceBright = hex("#2C3843");
    s.surfaceContainerLowest = hex("#0B1015");
    s.surfaceContainerLow = hex("#161E26");
    s.surfaceContainer = hex("#1A232C");
    s.surfaceContainerHigh = hex("#1D2731");
    s.surfaceContainerHighest = hex("#26313C");
    s.onSurfaceVariant = hex("#9AA4AE");
    s.outline = hex("#4A5662");
    s.outlineVariant = hex("#26313C");
    s.shadow = kBlack;
    s.scrim = kBlack;
    s.inverseSurface = hex("#FFF6E8");
    s.onInverseSurface = hex("#10161D");
    // The inverse surface is pale in this scheme, so the accent on it is the darker amber; the
    // light scheme has the opposite pair.
    s.inversePrimary = hex("#A66108");
    s.surfaceTint = kTransparent;
    return s;
}

// Here the containers from Lowest to High are all white and only Highest is grey, so those levels
// cannot be told apart by their fill.
ColorScheme lightScheme() {
    ColorScheme s;
    s.primary = hex("#F5A623");
    s.onPrimary = hex("#22303F");
    s.primaryContainer = hex("#FFF1D6");
    s.onPrimaryContainer = hex("#22303F");
    s.secondary = hex("#A66108");
    s.onSecondary = kWhite;
    s.secondaryContainer = hex("#FFF1D6");
    s.onSecondaryContainer = hex("#22303F");
    s.tertiary = hex("#22303F");
    s.onTertiary = kWhite;
    s.tertiaryContainer = hex("#EFEFEA");
    s.onTertiaryContainer = hex("#22303F");
    s.error = hex("#B3261E");
    s.onError = kWhite;
    s.errorContainer = hex("#F9DEDC");
    s.onErrorContainer = hex("#410E0B");
    s.surface = hex("#F7F8F5");
    s.onSurface = hex("#22303F");
    s.surfaceDim = hex("#EFEFEA");
    s.surfaceBright = kWhite;
    s.surfaceContainerLowest = kWhite;
    s.surfaceContainerLow = kWhite;
    s.surfaceContainer = kWhite;
    s.surfaceContainerHigh = kWhite;
    s.surfaceContainerHighest = hex("#EFEFEA");
    s.onSurfaceVariant = hex("#5C6672");
    s.outline = hex("#C9CCC4");
    s.outlineVariant = hex("#E4E5DE");
    s.shadow = kBlack;
    s.scrim = kBlack;
    s.inverseSurface = hex("#22303F");
    s.onInverseSurface = hex("#F7F8F5");
    s.inversePrimary = hex("#F5A623");
    s.surfaceTint = kTransparent;
    return s;
}

}  // namespace

// The comparison is exact and case-sensitive; unknown or empty text gives the dark mode.
ThemeMode themeModeFromSetting(const QString& appearance) {
    if (appearance == QLatin1String("light"))
        return ThemeMode::Light;
    if (appearance == QLatin1String("system"))
        return ThemeMode::System;
    return ThemeMode::Dark;
}

QString themeModeName(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::Dark: return QStringLiteral("dark");
    case ThemeMode::Light: return QStringLiteral("light");
    case ThemeMode::System: return QStringLiteral("system");
    }
    // Reached only by a value outside the enum, and agrees with the default of
    // themeModeFromSetting.
    return QStringLiteral("dark");
}

BrandTheme brandTheme(bool dark) {
    BrandTheme t;
    t.dark = dark;
    // The scheme must be set before the lines below, which copy its surface colour.
    t.scheme = dark ? darkScheme() : lightScheme();
    t.background = t.scheme.surface;
    t.appBar = t.scheme.surface;
    // Text buttons have no fill of their own, so on the pale surface they take the darker amber to
    // stay readable.
    t.textButton = dark ? hex("#F5A623") : hex("#A66108");
    t.snackBar = dark ? hex("#26313C") : hex("#22303F");
    t.snackBarAction = hex("#F5A623");
    t.snackBarContent = dark ? hex("#FFF6E8") : kWhite;
    t.brandMarkFill = dark ? hex("#1D2731") : hex("#10161D");
    return t;
}

bool desktopPrefersDark() {
    // Without an application object there is no palette to ask, and dark is assumed.
    if (!qGuiApp)
        return true;
    // Lightness runs from 0 to 255, so 128 splits the range in half. A window colour of #10161D
    // has a lightness of about 22 and counts as dark; #F7F8F5, at about 246, counts as light.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

// The dark theme is in place from the start, so the colours can be read before a mode is set.
BrandPalette::BrandPalette(QObject* parent) : QObject(parent), _theme(brandTheme(true)) {}

void BrandPalette::setMode(ThemeMode mode) {
    // Setting the same mode again neither rebuilds the theme nor notifies the views.
    if (_mode == mode)
        return;
    _mode = mode;
    apply();
}

void BrandPalette::setSystemDark(bool dark) {
    if (_systemDark == dark)
        return;
    // The value is kept in every mode, so a later switch to System finds the current preference.
    // It affects the result only in that mode.
    _systemDark = dark;
    apply();
}

void BrandPalette::apply() {
    // The system's preference counts only in System mode; otherwise the mode itself decides.
    const bool dark = _mode == ThemeMode::System ? _systemDark : _mode == ThemeMode::Dark;
    _theme = brandTheme(dark);
    emit changed();
    // After the views' bindings have taken the new look.
    _dress();
}

void BrandPalette::dressWindow(QObject* window, QObject* look) {
    if (!window || !look)
        return;
    // The attaching function is found through the look's own meta-object, so the style's type need
    // not be named here. A type that attaches nothing ends the call before anything is recorded.
    const QQmlAttachedPropertiesFunc attach = qmlAttachedPropertiesFunction(window, look->metaObject());
    if (!attach)
        return;
    _rootLook = look;
    // With `true` the attached object is created when the window has none yet.
    _windowLook = qmlAttachedPropertiesObject(window, attach, true);
    // A popup whose window is not known yet when it is made falls back to
    // the engine's look: it gets the same.
    if (QQmlEngine* engine = qmlEngine(look->parent()))
        _engineLook = qmlAttachedPropertiesObject(engine, attach, true);
    // The copy is made at once, as the next theme change may be far off.
    _dress();
}

void BrandPalette::dressDialog(QObject* dialog) {
    // Does nothing until dressWindow has recorded a root look.
    if (!dialog || !_rootLook)
        return;
    // The property is read by name; a dialog without a parent window, or with one of another type,
    // is left as it is.
    auto* window = qobject_cast<QQuickWindow*>(dialog->property("parentWindow").value<QObject*>());
    const QQmlAttachedPropertiesFunc attach = qmlAttachedPropertiesFunction(dialog, _rootLook->metaObject());
    if (!window || !attach)
        return;
    // The dialog's popup is no child of the dialog object but of its window.
    for (QObject* owner : window->findChildren<QObject*>()) {
        // The type is private to Qt Quick, so it is recognised by its class name. Each such object
        // below the window is dressed, not just the one belonging to `dialog`.
        if (!owner->inherits("QQuickFileDialogImpl"))
            continue;
        QObject* look = qmlAttachedPropertiesObject(owner, attach, true);
        if (!look || look == _rootLook)
            continue;
        // The same five names are copied in _dress; a property added to one list belongs in the
        // other too.
        for (const char* name : {"theme", "accent", "primary", "background", "foreground"})
            look->setProperty(name, _rootLook->property(name));
        // Its panels are drawn from the palette, not from the style.
        if (QObject* palette = owner->property("palette").value<QObject*>()) {
            const ColorScheme& c = _theme.scheme;
            // These are plain copies of the current colours. A theme change does not reach them
            // through _dress, so the dialog has to be dressed again to follow it.
            const std::pair<const char*, QColor> roles[] = {
                {"window", c.surfaceContainerHigh},
                {"light", c.surfaceContainerHigh},
                {"base", c.surfaceContainer},
                {"alternateBase", c.surfaceContainerHighest},
                {"button", c.surfaceContainerHighest},
                {"midlight", c.surfaceContainerHighest},
                {"mid", c.outlineVariant},
                {"dark", c.outline},
                {"text", c.onSurface},
                {"windowText", c.onSurface},
                {"buttonText", c.onSurface},
                {"placeholderText", c.onSurfaceVariant},
                {"highlight", c.primary},
                {"highlightedText", c.onPrimary},
            };
            // The names must match the palette's properties exactly: setProperty on an unknown
            // name adds a dynamic property and leaves the drawing unchanged.
            for (const auto& [role, color] : roles)
                palette->setProperty(role, color);
        }
        // The folder bar's frame has a fill of its own, white unless told.
        for (QObject* bar : owner->findChildren<QObject*>())
            if (bar->inherits("QQuickFolderBreadcrumbBar"))
                if (QObject* frame = bar->property("background").value<QObject*>())
                    frame->setProperty("color", _theme.scheme.surfaceContainer);
    }
}

void BrandPalette::_dress() {
    if (!_rootLook)
        return;
    // Either look may be missing, for instance when no engine was found for the root.
    for (QObject* target : {_windowLook.data(), _engineLook.data()}) {
        // The root look can itself be one of the targets, and copying it onto itself would achieve
        // nothing.
        if (!target || target == _rootLook)
            continue;
        // The root's values, which the views bind to this palette; copied
        // as they are, so each keeps the style's own type.
        for (const char* name : {"theme", "accent", "primary", "background", "foreground"})
            target->setProperty(name, _rootLook->property(name));
    }
}

}  // namespace orvelle

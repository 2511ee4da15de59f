#pragma once
// The brand theme: one fixed colour scheme per brightness in Material 3 roles.
// Qt's Material style has no such roles, so the views read them from here.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace orvelle {

// The platform name the service knows this client by, and the device form.
inline constexpr const char* appOs = "macos";
inline constexpr const char* telemetryForm = "desktop";

// Text sizes of the type roles the views use, in logical pixels (Qt's
// Material style has no type roles of its own).
inline constexpr double kTitleMediumPx = 16;
inline constexpr double kBodyMediumPx = 14;
inline constexpr double kBodySmallPx = 12;

enum class ThemeMode { Dark, Light, System };

// "dark" -> Dark, "light" -> Light, "system" -> System, anything else -> Dark.
ThemeMode themeModeFromSetting(const QString& appearance);
QString themeModeName(ThemeMode mode);

struct ColorScheme {
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceDim, surfaceBright;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor onSurfaceVariant, outline, outlineVariant, shadow, scrim;
    QColor inverseSurface, onInverseSurface, inversePrimary, surfaceTint;
};

// The whole theme of one brightness: scheme plus the component colours.
struct BrandTheme {
    bool dark = true;
    ColorScheme scheme;
    QColor background;           // page background: the scheme's surface
    QColor appBar;               // app bars: the surface, no tint
    QColor textButton;           // text buttons' foreground
    QColor snackBar;             // snack bar background
    QColor snackBarAction;       // snack bar action text
    QColor snackBarContent;      // snack bar text and close icon
    QColor brandMarkFill;        // the brand mark's square
};

BrandTheme brandTheme(bool dark);

// The theme for views: follows the app's theme mode and, for "system", the
// desktop's look. Exposed to QML as the singleton `Theme`.
class BrandPalette : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(QString mode READ mode NOTIFY changed)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY changed)
    Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY changed)
    Q_PROPERTY(QColor onPrimaryContainer READ onPrimaryContainer NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor surface READ surface NOTIFY changed)
    Q_PROPERTY(QColor onSurface READ onSurface NOTIFY changed)
    Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerLowest READ surfaceContainerLowest NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainer READ surfaceContainer NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerHigh READ surfaceContainerHigh NOTIFY changed)
    Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY changed)
    Q_PROPERTY(QColor outline READ outline NOTIFY changed)
    Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY changed)
    Q_PROPERTY(QColor error READ error NOTIFY changed)
    Q_PROPERTY(QColor onError READ onError NOTIFY changed)
    Q_PROPERTY(QColor textButton READ textButton NOTIFY changed)
    Q_PROPERTY(QColor snackBar READ snackBar NOTIFY changed)
    Q_PROPERTY(QColor snackBarAction READ snackBarAction NOTIFY changed)
    Q_PROPERTY(QColor snackBarContent READ snackBarContent NOTIFY changed)
    Q_PROPERTY(QColor brandMarkFill READ brandMarkFill NOTIFY changed)
    QML_ELEMENT
    QML_UNCREATABLE("The palette is owned by the root")

public:
    explicit BrandPalette(QObject* parent = nullptr);

    void setMode(ThemeMode mode);
    ThemeMode themeMode() const { return _mode; }
    // The desktop's look changed; matters only in system mode.
    void setSystemDark(bool dark);

    // Gives `window` the Material look of this palette. Popups (menus,
    // dialogs, sheets, pickers) stand outside the root's items and take their
    // look from the window they show in, not from the item that opens them.
    // `look` is any object's Material attachment, which names the style's
    // attached type; the window keeps following the palette.
    Q_INVOKABLE void dressWindow(QObject* window, QObject* look);
    // Gives the popup that Qt's own file dialog opens the same look: it is
    // made as a child of the window, outside the root's items, and draws its
    // panels from the palette and fills of its own, not from the style.
    Q_INVOKABLE void dressDialog(QObject* dialog);

    bool dark() const { return _theme.dark; }
    QString mode() const { return themeModeName(_mode); }
    const BrandTheme& theme() const { return _theme; }

    QColor primary() const { return _theme.scheme.primary; }
    QColor onPrimary() const { return _theme.scheme.onPrimary; }
    QColor primaryContainer() const { return _theme.scheme.primaryContainer; }
    QColor onPrimaryContainer() const { return _theme.scheme.onPrimaryContainer; }
    QColor secondary() const { return _theme.scheme.secondary; }
    QColor surface() const { return _theme.scheme.surface; }
    QColor onSurface() const { return _theme.scheme.onSurface; }
    QColor onSurfaceVariant() const { return _theme.scheme.onSurfaceVariant; }
    QColor surfaceContainerLowest() const { return _theme.scheme.surfaceContainerLowest; }
    QColor surfaceContainer() const { return _theme.scheme.surfaceContainer; }
    QColor surfaceContainerHigh() const { return _theme.scheme.surfaceContainerHigh; }
    QColor surfaceContainerHighest() const { return _theme.scheme.surfaceContainerHighest; }
    QColor outline() const { return _theme.scheme.outline; }
    QColor outlineVariant() const { return _theme.scheme.outlineVariant; }
    QColor error() const { return _theme.scheme.error; }
    QColor onError() const { return _theme.scheme.onError; }
    QColor textButton() const { return _theme.textButton; }
    QColor snackBar() const { return _theme.snackBar; }
    QColor snackBarAction() const { return _theme.snackBarAction; }
    QColor snackBarContent() const { return _theme.snackBarContent; }
    QColor brandMarkFill() const { return _theme.brandMarkFill; }

signals:
    void changed();

private:
    void apply();
    void _dress();

    QPointer<QObject> _rootLook;
    QPointer<QObject> _windowLook;
    QPointer<QObject> _engineLook;
    ThemeMode _mode = ThemeMode::Dark;
    bool _systemDark = true;
    BrandTheme _theme;
};

// Whether the desktop currently prefers a dark look.
bool desktopPrefersDark();

}  // namespace orvelle

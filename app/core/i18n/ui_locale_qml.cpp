/*
 * Hands QML lookups to the free functions and relays the shared notifier's change signal without
 * its code, which QML reads through `locale` instead.
 */
#include "app/core/i18n/ui_locale_qml.h"

#include "app/core/i18n/ui_locale.h"

namespace orvelle {

UiLocaleQml::UiLocaleQml(QObject* parent) : QObject(parent) {
    connect(&UiLocaleNotifier::instance(), &UiLocaleNotifier::changed, this, &UiLocaleQml::localeChanged);
}

QString UiLocaleQml::locale() const {
    return currentUiLocale();
}

QString UiLocaleQml::tr(const QString& source, const QVariantList& values) const {
    return orvelle::tr(source, values);
}

}  // namespace orvelle

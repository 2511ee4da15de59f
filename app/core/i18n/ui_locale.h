#pragma once
// The UI locale and the text lookup. Every text the application shows is
// written once in Simplified Chinese and passed through `tr`, which finds it
// in the text table for the current UI locale and fills "{0}", "{1}", ...
// Inside QObject classes call it as `orvelle::tr`: QObject has its own `tr`.

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <chrono>

namespace orvelle {

struct UiLocaleChoice {
    QString code;
    QString label;  // in its own language
};

// The 13 UI locales; their order is the column order of the text table.
const QList<UiLocaleChoice>& uiLocales();

// One of the 13 codes. "en" until start-up applies the setting.
QString currentUiLocale();

// Chooses the UI locale from the "uiLanguage" setting (empty when none is
// stored) and the system's language tag, stores it and returns it.
QString setUiLocale(const QString& setting, const QString& systemTag);

// One of the 13 codes for a setting, or for `fallbackTag` when the setting is
// empty or "auto". A setting that matches nothing gives "en", not the fallback.
QString normalizeUiLocale(const QString& setting, const QString& fallbackTag);

// The text of `source` for the current UI locale (the source itself when the
// table has none) with "{i}" replaced by the i-th value, in order.
QString tr(const QString& source, const QVariantList& values = {});

// The FAQ section of the product web site for the current UI locale.
QString faqUrl();
// The product web site's origin; the service origin unless set.
QString productSiteOrigin();
void setProductSiteOrigin(const QString& origin);

// "05:07" below an hour, else "1:05:07".
QString formatDuration(std::chrono::milliseconds duration);
// "1023 B", "1.0 KB", "1.5 MB", ... up to "TB".
QString formatBytes(qint64 bytes);

// Tells listeners (the QML text bridge) that the UI locale changed.
class UiLocaleNotifier : public QObject {
    Q_OBJECT
public:
    static UiLocaleNotifier& instance();
signals:
    void changed(const QString& code);
};

}  // namespace orvelle

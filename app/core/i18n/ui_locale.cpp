/*
 * Chooses the interface language and produces text for it: translated strings, the FAQ address,
 * durations and sizes. setUiLocale() normalizes a setting, stores the code in a shared slot and
 * notifies listeners; tr() and faqUrl() read that slot on each call, so text fetched earlier stays
 * in the old language until it is asked for again. The site origin sits in a second slot, with the
 * service origin as its fallback.
 */
#include "app/core/i18n/ui_locale.h"

#include "app/core/i18n/ui_text_table.h"
#include "app/core/service_origin.h"

#include <QHash>
#include <QLocale>

#include <cmath>

namespace orvelle {

namespace {

QString& localeSlot() {
    static QString code = QStringLiteral("en");
    return code;
}

QString& siteOriginSlot() {
    static QString origin;
    return origin;
}

// Source text -> row of the text table, built on first use.
const QHash<QString, const i18n_detail::UiTextRow*>& rowIndex() {
    // The index points into the table instead of copying rows; should a source text occur twice,
    // the later row wins.
    static const QHash<QString, const i18n_detail::UiTextRow*> index = [] {
        QHash<QString, const i18n_detail::UiTextRow*> h;
        h.reserve(qsizetype(i18n_detail::kUiTextRowCount));
        for (std::size_t i = 0; i < i18n_detail::kUiTextRowCount; ++i) {
            const auto& row = i18n_detail::kUiTextRows[i];
            h.insert(QString::fromUtf16(row.source), &row);
        }
        return h;
    }();
    return index;
}

int localePosition(const QString& code) {
    const auto& locales = uiLocales();
    for (qsizetype i = 0; i < locales.size(); ++i) {
        if (locales[i].code == code)
            return int(i);
    }
    return -1;
}

QString valueText(const QVariant& value) {
    if (!value.isValid())
        return QStringLiteral("null");
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
    case QMetaType::Float:
        // The shortest form that reads back as the same double: 0.5 gives "0.5" and 2.0 gives "2".
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        return value.toString();
    }
}

QString twoDigits(qint64 n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

}  // namespace

const QList<UiLocaleChoice>& uiLocales() {
    // The order matters: tr() uses a locale's position here as the column in a table row, so
    // entries cannot be reordered without the table.
    static const QList<UiLocaleChoice> locales = {
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("zh-CN"), QStringLiteral("简体中文")},
        {QStringLiteral("zh-TW"), QStringLiteral("繁體中文")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("ko"), QStringLiteral("한국어")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("pt-BR"), QStringLiteral("Português")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("ar"), QStringLiteral("العربية")},
        {QStringLiteral("pl"), QStringLiteral("Polski")},
        {QStringLiteral("nl"), QStringLiteral("Nederlands")},
    };
    static_assert(i18n_detail::kUiLocaleCount == 13);
    return locales;
}

QString currentUiLocale() {
    return localeSlot();
}

QString normalizeUiLocale(const QString& setting, const QString& fallbackTag) {
    QString text = (setting.isEmpty() || setting == QLatin1String("auto")) ? fallbackTag : setting;
    text = text.replace(QLatin1Char('_'), QLatin1Char('-')).toLower();

    // Chinese is settled before the general match, because its variant depends on script or
    // region: "zh_HK" gives "zh-TW", a plain "zh" gives "zh-CN".
    if (text.startsWith(QLatin1String("zh"))) {
        for (const char* traditional : {"tw", "hk", "mo", "hant"}) {
            if (text.contains(QLatin1String(traditional)))
                return QStringLiteral("zh-TW");
        }
        return QStringLiteral("zh-CN");
    }

    const auto& locales = uiLocales();
    for (const auto& locale : locales) {
        if (locale.code.toLower() == text)
            return locale.code;
    }
    // With no exact match only the language part is compared, so "pt-PT" gives "pt-BR". An empty
    // tag matches nothing and ends as English.
    const QString subtag = text.section(QLatin1Char('-'), 0, 0);
    for (const auto& locale : locales) {
        if (locale.code.section(QLatin1Char('-'), 0, 0).toLower() == subtag)
            return locale.code;
    }
    return QStringLiteral("en");
}

QString setUiLocale(const QString& setting, const QString& systemTag) {
    const QString code = normalizeUiLocale(setting, systemTag);
    if (localeSlot() != code) {
        // Stored before the signal, so a listener that calls tr() already gets the new language.
        // Setting the same locale again emits nothing.
        localeSlot() = code;
        emit UiLocaleNotifier::instance().changed(code);
    }
    return code;
}

QString tr(const QString& source, const QVariantList& values) {
    const QString& locale = localeSlot();
    QString result = source;
    // For zh-CN the source text is shown as it is. In other locales an unknown text or an empty
    // cell also leaves the source text in place.
    if (locale != QLatin1String("zh-CN")) {
        const int position = localePosition(locale);
        const auto* row = rowIndex().value(source, nullptr);
        if (row && position >= 0 && position < i18n_detail::kUiLocaleCount) {
            const char16_t* text = row->texts[position];
            if (text && *text)
                result = QString::fromUtf16(text);
        }
    }
    // Placeholders are numbered from zero: "{0}/{1}" with 3 and 7 gives "3/7". One without a value
    // stays in the text.
    for (qsizetype i = 0; i < values.size(); ++i) {
        const QString placeholder = QLatin1Char('{') + QString::number(i) + QLatin1Char('}');
        result.replace(placeholder, valueText(values[i]));
    }
    return result;
}

QString productSiteOrigin() {
    QString origin = siteOriginSlot().isEmpty() ? serviceOrigin() : siteOriginSlot();
    // Trailing slashes go, so that faqUrl() can append exactly one.
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

void setProductSiteOrigin(const QString& origin) {
    siteOriginSlot() = origin;
}

QString faqUrl() {
    const QString locale = currentUiLocale();
    QString url = productSiteOrigin() + QLatin1Char('/');
    // English lives at the root, while "zh-TW" adds the path "zh-tw/".
    if (locale != QLatin1String("en") && localePosition(locale) >= 0)
        url += locale.toLower() + QLatin1Char('/');
    return url + QStringLiteral("#faqTitle");
}

QString formatDuration(std::chrono::milliseconds duration) {
    // A negative span is shown as the clock text of its size with a minus sign.
    const qint64 ms = duration.count();
    const QString sign = ms < 0 ? QStringLiteral("-") : QString();
    // The fraction of a second is dropped: 3725999 ms is 3725 s, hence "1:02:05". Below an hour
    // the hour part is left out, so 65000 ms is "01:05".
    const qint64 totalSeconds = (ms < 0 ? -ms : ms) / 1000;
    const qint64 hours = totalSeconds / 3600;
    const qint64 minutes = (totalSeconds / 60) % 60;
    const qint64 seconds = totalSeconds % 60;
    if (hours == 0)
        return sign + twoDigits(minutes) + QLatin1Char(':') + twoDigits(seconds);
    return sign + QString::number(hours) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':') +
           twoDigits(seconds);
}

QString formatBytes(qint64 bytes) {
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    static const char* const units[] = {"KB", "MB", "GB", "TB"};
    double value = double(bytes);
    int divisions = 0;
    // Smaller values have already returned, so at least one division happens and divisions - 1 is
    // a valid index. The limit of four stops at TB, the last unit. 1536 is divided once and gives
    // "1.5 KB".
    while (value >= 1024 && divisions < 4) {
        value /= 1024;
        ++divisions;
    }
    return QString::number(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[divisions - 1]);
}

UiLocaleNotifier& UiLocaleNotifier::instance() {
    static UiLocaleNotifier notifier;
    return notifier;
}

}  // namespace orvelle

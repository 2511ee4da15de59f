/*
 * Returns the service origin, taking a blank environment value as unset and stripping outer blanks
 * and trailing slashes from either source.
 */
#include "app/core/service_origin.h"

namespace orvelle {

QString serviceOrigin() {
    QString origin = qEnvironmentVariable("ORVELLE_SERVICE_ORIGIN");
    if (origin.trimmed().isEmpty())
        origin = QStringLiteral(ORVELLE_DEFAULT_SERVICE_ORIGIN);
    origin = origin.trimmed();
    while (origin.endsWith(QLatin1Char('/')))
        origin.chop(1);
    return origin;
}

}  // namespace orvelle

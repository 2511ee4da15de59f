#pragma once
// The body of an HTTP answer as text, in the character set that its content
// type names.

#include <QByteArray>
#include <QString>

namespace orvelle {

// The named charset when it is one we know; without one, UTF-8 for
// "application/json" and Latin-1 for anything else (also for a charset we do
// not know).
QString bodyTextByContentType(const QByteArray& body, const QByteArray& contentType);

}  // namespace orvelle

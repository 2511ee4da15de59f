#pragma once

#include <QString>

namespace orvelle {

// The one origin every service address is made from: ORVELLE_SERVICE_ORIGIN
// from the environment when set, else the build's setting. No trailing "/".
QString serviceOrigin();

}  // namespace orvelle

#include "app/core/system_proxy.h"

namespace orvelle {

std::unique_ptr<QtHttpClient> SystemProxyOverrides::createHttpClient() {
    // No rule of our own: QtHttpClient falls back to the environment's proxy.
    return std::make_unique<QtHttpClient>();
}

}  // namespace orvelle

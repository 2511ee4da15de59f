#pragma once
// The process-wide HTTP overrides through which every client asks for the
// proxy per request. The desktop proxy reader joins later; until then a
// request follows the environment's proxy variables.

#include "app/core/net/http_client.h"

namespace orvelle {

class SystemProxyOverrides : public HttpOverrides {
public:
    std::unique_ptr<QtHttpClient> createHttpClient() override;
};

}  // namespace orvelle

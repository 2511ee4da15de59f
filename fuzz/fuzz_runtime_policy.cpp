// The runtime policy sections of the client configuration: any value is
// either taken whole or left at the defaults, and every reading stays valid.

#include "app/core/base/bounded_json.h"
#include "fuzz/fuzz_support.h"
#include "ov_protocol/runtime_policy.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = parseOutsideJson(fuzz::bytesOf(data, size));
    if (json.is_discarded())
        return 0;
    const RuntimePolicy policy(json);
    // Every key the program reads is there and converts without overflow.
    for (const auto& [section, keys] : policy.runtime().items()) {
        for (const auto& [key, value] : keys.items()) {
            (void)policy.number(section, key);
            (void)policy.duration(section, key);
            (void)policy.count(section, key);
        }
    }
    for (const auto& [key, value] : policy.mediaTiming().items())
        (void)policy.seconds(key);
    return 0;
}

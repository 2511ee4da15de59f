// Job and cue answers of the service: the strict parsers either read a value
// or throw one of their documented errors.

#include "app/core/base/bounded_json.h"
#include "fuzz/fuzz_support.h"
#include "ov_protocol/cue.h"
#include "app/core/base/value_errors.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = parseOutsideJson(fuzz::bytesOf(data, size));
    if (json.is_discarded())
        return 0;
    try {
        const Job job = Job::fromJson(json);
        // What was read must write back and read again as the same job.
        if (!(Job::fromJson(job.toJson()) == job))
            __builtin_trap();
        for (const Cue& cue : job.cues)
            (void)cue.toString();
        (void)cueAt(job.cues, {}, 1.5);
    } catch (const JsonTypeError&) {
    } catch (const FormatError&) {
    }
    try {
        (void)Cue::fromJson(json);
    } catch (const JsonTypeError&) {
    } catch (const FormatError&) {
    }
    return 0;
}

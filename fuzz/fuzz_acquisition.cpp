// The acquisition survey's answers: any bytes as the body of an answer of any
// status give the answer object or the survey's own error, never anything
// else; the answer record read from anything keeps a known source or none.

#include "app/core/base/bounded_json.h"
#include "app/telemetry/acquisition.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;
using Json = nlohmann::ordered_json;

namespace {

void record(const Json& v) {
    const auto state = AcquisitionState::parse(v);
    fuzz::check(state.has_value() == v.is_object());
    if (state && state->source)
        fuzz::check(acquisitionSourceLabel(state->source).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const int status = size > 0 && data[0] < 8 ? 400 + data[0] * 20 : 200;
    try {
        const Json answer = acquisitionAnswer(status, bytes);
        fuzz::check(status == 200 && answer.is_object() && answer.value("ok", false) == true);
        if (answer.contains("acquisition"))
            record(answer["acquisition"]);
    } catch (const AcquisitionRequestException& e) {
        fuzz::check(!e.code().isEmpty() && e.status().has_value());
    }
    const QString clipped = clipAcquisitionText(QString::fromUtf8(bytes));
    fuzz::check(clipped.toUcs4().size() <= kAcquisitionTextLimit && clipped == clipped.trimmed());
    const Json v = parseOutsideJson(bytes);
    if (v.is_discarded())
        return 0;
    record(v);
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it)
            record(it.value());
    return 0;
}

/*
 * Builds one window's sample buffer from separately captured pieces and hands it to the Ogg Opus
 * encoder. The media start and end are fixed during assembly and travel unchanged into the upload,
 * so they describe the padded buffer rather than what was captured.
 */
#include "ov_protocol/window_pcm.h"

#include "ov_protocol/ogg_opus_writer.h"
#include "ov_protocol/window_grid.h"

#include <algorithm>

namespace orvelle {

WindowUpload WindowPcm::toOggOpus(LibopusFrameEncoder& encoder) const {
    return WindowUpload{encodeOggOpus(_pcm, encoder), kWindowUploadContentType, _start, _end};
}

WindowPcm assembleWindowPcm(const WindowAudioPlan& plan, std::span<const std::int16_t> leadIn,
                            std::span<const std::int16_t> main, std::span<const std::int16_t> tail) {
    const std::int64_t mainCount = std::max<std::int64_t>(0, plan.main.samples());
    std::int64_t tailCount = 0;
    if (plan.tail && !tail.empty())
        tailCount = std::clamp<std::int64_t>(std::int64_t(tail.size()), 0, plan.tail->samples());
    // The slot exists even when nothing was captured for it, so the window's
    // first sample always sits exactly 7 s into the audio.
    const std::int64_t leadSlot = plan.leadIn ? kLeadInSlotSamples : 0;

    // Filled with zeros first, so whatever the copies below leave out stays silent. A middle
    // window with a full 2 s tail takes 112000 + 480000 + 32000 = 624000 samples.
    std::vector<std::int16_t> pcm(std::size_t(leadSlot + mainCount + tailCount), 0);
    if (plan.leadIn) {
        // A short lead-in is placed at the front of the slot, so its silence falls just before the
        // window.
        const auto n = std::min<std::int64_t>(std::int64_t(leadIn.size()), kLeadInSlotSamples);
        std::copy_n(leadIn.begin(), n, pcm.begin());
    }
    const auto n = std::min<std::int64_t>(std::int64_t(main.size()), mainCount);
    std::copy_n(main.begin(), n, pcm.begin() + leadSlot);
    if (tailCount > 0)
        std::copy_n(tail.begin(), tailCount, pcm.begin() + leadSlot + mainCount);

    const double start = plan.leadIn ? plan.leadIn->start : double(plan.range.rangeStart);
    // The clamped tail count keeps the reported end in step with the buffer.
    return WindowPcm(std::move(pcm), start, plan.audioEndFor(tailCount));
}

}  // namespace orvelle

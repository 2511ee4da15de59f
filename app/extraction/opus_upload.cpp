#include "app/extraction/opus_upload.h"

#include "ov_opus/libopus_frame_encoder.h"
#include "ov_protocol/ogg_opus_writer.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <vector>

namespace orvelle {

namespace {

// What comes back from the worker. Errors travel as an exception_ptr, so the
// caller sees the encoder's own exception type rather than a wrapper.
struct EncodeOutcome {
    WindowUpload upload;
    std::exception_ptr error;
};

EncodeOutcome encodeOnWorker(const WindowPcm& pcm, const NativeLibrary& library) {
    try {
        LibopusFrameEncoder encoder(library);
        try {
            WindowUpload upload = pcm.toOggOpus(encoder);
            encoder.destroy();
            return {std::move(upload), nullptr};
        } catch (...) {
            encoder.destroy();
            throw;
        }
    } catch (...) {
        return {{}, std::current_exception()};
    }
}

}  // namespace

QCoro::Task<WindowUpload> encodeOpusUpload(WindowPcm pcm, std::shared_ptr<const NativeLibrary> library) {
    QFuture<EncodeOutcome> future = QtConcurrent::run(
        [pcm = std::move(pcm), library = std::move(library)] { return encodeOnWorker(pcm, *library); });
    EncodeOutcome outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(outcome.upload);
}

// ---- OpusUploadStream

// Shared by the stream and its workers; at most one worker touches the
// encoder at a time (`running`), and the mutex guards everything else.
struct OpusUploadStream::State {
    std::shared_ptr<const NativeLibrary> library;
    std::mutex mutex;
    std::vector<std::int16_t> samples;  // as appended since the last restart
    std::vector<QByteArray> packets;    // one per whole frame of `samples`, in order
    std::unique_ptr<LibopusFrameEncoder> encoder;
    bool failed = false;  // the encoder refused; finish() starts over and reports it
    bool running = false;
    bool finishing = false;
    bool abandoned = false;
    bool restarted = false;  // the worker must drop its encoder and packets first
    QFuture<void> worker;

    // Whether a whole frame waits to be encoded (mutex held).
    bool frameWaiting() const {
        return !failed && !abandoned && !finishing &&
               (packets.size() + 1) * kOpusFrameSamples <= samples.size();
    }

    void releaseEncoder() {
        if (encoder) {
            encoder->destroy();
            encoder.reset();
        }
    }

    // Worker: encodes every whole frame that has arrived, then stops.
    static void drain(const std::shared_ptr<State>& state) {
        std::array<std::int16_t, kOpusFrameSamples> frame{};
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (state->restarted) {
                state->restarted = false;
                state->packets.clear();
                state->failed = false;
                state->releaseEncoder();
            }
            if (state->abandoned) {
                state->releaseEncoder();
                break;
            }
            if (!state->frameWaiting())
                break;
            const std::size_t from = state->packets.size() * kOpusFrameSamples;
            std::copy_n(state->samples.begin() + std::ptrdiff_t(from), kOpusFrameSamples, frame.begin());
            lock.unlock();
            QByteArray packet;
            bool ok = true;
            try {
                if (!state->encoder)
                    state->encoder = std::make_unique<LibopusFrameEncoder>(*state->library);
                packet = state->encoder->encodeFrame(frame);
            } catch (...) {
                // finish() encodes the window afresh and reports the error then.
                ok = false;
            }
            lock.lock();
            if (!ok) {
                state->failed = true;
                state->releaseEncoder();
            } else if (!state->restarted) {
                state->packets.push_back(std::move(packet));
            }
        }
        state->running = false;
    }

    // Worker: the upload of `pcm`, from the frames encoded ahead where they
    // are the frames of `pcm`.
    static EncodeOutcome complete(const std::shared_ptr<State>& state, const WindowPcm& pcm) {
        std::unique_lock lock(state->mutex);
        const std::vector<std::int16_t>& final = pcm.pcm();
        const std::size_t ahead = state->packets.size() * kOpusFrameSamples;
        const bool usable =
            state->encoder && !state->failed && !state->restarted && ahead <= final.size() &&
            ahead <= state->samples.size() &&
            std::equal(final.begin(), final.begin() + std::ptrdiff_t(ahead), state->samples.begin());
        std::unique_ptr<LibopusFrameEncoder> encoder = usable ? std::move(state->encoder) : nullptr;
        std::vector<QByteArray> packets = usable ? std::move(state->packets) : std::vector<QByteArray>();
        state->releaseEncoder();
        state->packets.clear();
        state->samples.clear();
        state->samples.shrink_to_fit();
        lock.unlock();
        if (!encoder)
            return encodeOnWorker(pcm, *state->library);
        try {
            // The rest as encodeOggOpus frames it: zero-padded past the audio,
            // through the encoder's look-ahead.
            const qint64 n = qint64(final.size());
            const int lookahead = encoder->lookaheadSamples();
            const qint64 frames = (lookahead + n + kOpusFrameSamples - 1) / kOpusFrameSamples;
            packets.reserve(std::size_t(frames));
            std::array<std::int16_t, kOpusFrameSamples> frame{};
            for (qint64 i = qint64(packets.size()); i < frames; ++i) {
                frame.fill(0);
                const qint64 from = i * kOpusFrameSamples;
                if (from < n)
                    std::copy(final.begin() + from, final.begin() + std::min(from + kOpusFrameSamples, n),
                              frame.begin());
                packets.push_back(encoder->encodeFrame(frame));
            }
            WindowUpload upload{oggOpusFromPackets(packets, lookahead, n), kWindowUploadContentType,
                                pcm.start(), pcm.end()};
            encoder->destroy();
            return {std::move(upload), nullptr};
        } catch (...) {
            encoder->destroy();
            return {{}, std::current_exception()};
        }
    }
};

OpusUploadStream::OpusUploadStream(std::shared_ptr<const NativeLibrary> library)
    : _state(std::make_shared<State>()) {
    _state->library = std::move(library);
}

OpusUploadStream::~OpusUploadStream() {
    std::unique_lock lock(_state->mutex);
    // A finish() in flight still compares against the samples.
    _state->abandoned = true;
    if (!_state->running)
        _state->releaseEncoder();
}

void OpusUploadStream::append(std::span<const std::int16_t> samples, bool restart) {
    std::unique_lock lock(_state->mutex);
    if (_state->finishing || _state->abandoned)
        return;
    if (restart) {
        _state->samples.clear();
        _state->packets.clear();
        _state->restarted = true;
    }
    _state->samples.insert(_state->samples.end(), samples.begin(), samples.end());
    if (!_state->running && (_state->restarted || _state->frameWaiting())) {
        _state->running = true;
        _state->worker = QtConcurrent::run([state = _state] { State::drain(state); });
    }
}

void OpusUploadStream::adopt(OpusUploadStream& earlier) {
    // The workers hold the state itself, so they go on with it unchanged.
    std::swap(_state, earlier._state);
}

QCoro::Task<WindowUpload> OpusUploadStream::finish(WindowPcm pcm) {
    std::shared_ptr<State> state = _state;
    QFuture<void> running;
    {
        std::unique_lock lock(state->mutex);
        state->finishing = true;
        if (state->running)
            running = state->worker;
    }
    if (running.isValid())
        co_await running;
    QFuture<EncodeOutcome> future =
        QtConcurrent::run([state, pcm = std::move(pcm)] { return State::complete(state, pcm); });
    EncodeOutcome outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(outcome.upload);
}

std::int64_t OpusUploadStream::framesAhead() const {
    std::unique_lock lock(_state->mutex);
    return std::int64_t(_state->packets.size());
}

}  // namespace orvelle

/*
 * Holds the app-wide endpoint pointer and turns a callback-style host call into an awaitable one.
 * The callback stores the answer in a relay that lives in the coroutine's frame and then signals
 * it, which wakes the waiting call.
 */
#include "app/core/channels.h"

#include <QObject>
#include <QPointer>

#include <qcorosignal.h>
#include <optional>

namespace orvelle {

namespace {

ChannelEndpoint* g_channels = nullptr;

// Carries one answer from the endpoint's callback to the awaiting coroutine.
class ReplyRelay : public QObject {
    Q_OBJECT
public:
    std::optional<ChannelReply> answered;
signals:
    void replied(const orvelle::ChannelReply& reply);
};

}  // namespace

ChannelEndpoint* appChannels() {
    return g_channels;
}
void setAppChannels(ChannelEndpoint* endpoint) {
    g_channels = endpoint;
}

QCoro::Task<ChannelReply> callHost(ChannelEndpoint* endpoint, QString channel, QString method,
                                   QVariant argument, TaskScope* owner) {
    if (!endpoint)
        co_return ChannelReply::notImplemented();
    ReplyRelay relay;
    // The callback can outlive this frame when a cancelled wait unwinds it; the guard is then null
    // and the answer is dropped.
    QPointer<ReplyRelay> guard(&relay);
    endpoint->invoke(channel, method, argument, [guard](ChannelReply reply) {
        if (!guard)
            return;
        // Stored before the signal, because the owner's wait does not pass on the signal's
        // argument and the answer is read from here.
        guard->answered = reply;
        emit guard->replied(reply);
    });
    // An endpoint may answer before we start waiting.
    if (relay.answered)
        co_return *relay.answered;
    if (owner) {
        auto answering = owner->until(&relay, &ReplyRelay::replied);
        co_await std::move(answering);
        co_return *relay.answered;
    }
    co_return co_await qCoro(&relay, &ReplyRelay::replied);
}

}  // namespace orvelle

#include "channels.moc"

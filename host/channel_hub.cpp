/*
 * Carries method calls between two paired endpoints that live in one hub. invoke posts the call to
 * the event loop, the peer's handler for that channel runs on a later turn, and its answer is
 * posted back the same way. Each side keeps its own handler table, and a call looks in the table
 * of the other side.
 */
#include "host/channel_hub.h"

#include <QPointer>
#include <QTimer>

namespace orvelle {

class ChannelHub::Side : public ChannelEndpoint {
public:
    Side(ChannelHub* hub) : _hub(hub) {}

    void setPeer(Side* peer) { _peer = peer; }

    void setHandler(const QString& channel, ChannelHandler handler) override {
        if (handler)
            _handlers.insert(channel, std::move(handler));
        else
            _handlers.remove(channel);
    }

    void invoke(const QString& channel, const QString& method, const QVariant& argument,
                ChannelResponder onReply) override {
        // The hub owns both sides, so a live hub also means a live peer; once it is gone, pending
        // calls and late answers are dropped without a reply.
        QPointer<ChannelHub> hub(_hub);
        Side* peer = _peer;
        QTimer::singleShot(0, _hub, [hub, peer, channel, method, argument, onReply = std::move(onReply)]() {
            if (!hub)
                return;
            // The answer is posted back too, so a handler that answers at once
            // still resolves the caller on a later turn.
            auto respond = [hub, onReply](ChannelReply reply) {
                if (!onReply || !hub)
                    return;
                QTimer::singleShot(0, hub, [onReply, reply = std::move(reply)]() { onReply(reply); });
            };
            // Looked up at delivery, so a handler set after invoke but before this turn is still
            // found.
            auto it = peer->_handlers.constFind(channel);
            if (it == peer->_handlers.constEnd()) {
                respond(ChannelReply::notImplemented());
                return;
            }
            ChannelHandler handler = it.value();  // a handler may replace itself while running
            handler(method, argument, respond);
        });
    }

private:
    ChannelHub* _hub;
    Side* _peer = nullptr;
    QHash<QString, ChannelHandler> _handlers;
};

ChannelHub::ChannelHub(QObject* parent)
    : QObject(parent), _host(std::make_unique<Side>(this)), _app(std::make_unique<Side>(this)) {
    _host->setPeer(_app.get());
    _app->setPeer(_host.get());
}

ChannelHub::~ChannelHub() = default;

ChannelEndpoint& ChannelHub::hostSide() { return *_host; }
ChannelEndpoint& ChannelHub::appSide() { return *_app; }

}  // namespace orvelle

#pragma once
// Connects the host's and App's ends of the method channels inside one process.
// Calls and answers are delivered on a later turn of the event loop, as a
// platform channel would deliver them, so neither side sees re-entrant calls.

#include "host/platform_channel.h"

#include <QHash>
#include <QObject>

namespace orvelle {

class ChannelHub : public QObject {
public:
    explicit ChannelHub(QObject* parent = nullptr);
    ~ChannelHub() override;

    ChannelEndpoint& hostSide();
    ChannelEndpoint& appSide();

private:
    class Side;
    std::unique_ptr<Side> _host;
    std::unique_ptr<Side> _app;
};

}  // namespace orvelle

#pragma once
// App's end of the host channels.

#include "host/platform_channel.h"

#include <qcorotask.h>

namespace orvelle {

// The endpoint the host handed App at start; none in tests that run without a host.
ChannelEndpoint* appChannels();
void setAppChannels(ChannelEndpoint* endpoint);

// Calls the host and awaits its answer. A missing endpoint answers "not implemented".
QCoro::Task<ChannelReply> callHost(ChannelEndpoint* endpoint, QString channel, QString method,
                                   QVariant argument = {});

}  // namespace orvelle

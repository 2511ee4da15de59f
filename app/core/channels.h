#pragma once
// App's end of the host channels.

#include "host/platform_channel.h"

#include "app/core/base/task_scope.h"

#include <qcorotask.h>

namespace orvelle {

// The endpoint the host handed App at start; none in tests that run without a host.
ChannelEndpoint* appChannels();
void setAppChannels(ChannelEndpoint* endpoint);

// Calls the host and awaits its answer. A missing endpoint answers "not
// implemented". The host may never answer: with an `owner`, the owner's
// cancellation ends the wait (TaskCancelled) and a later answer is dropped;
// without one, the caller must bound the wait itself.
QCoro::Task<ChannelReply> callHost(ChannelEndpoint* endpoint, QString channel, QString method,
                                   QVariant argument = {}, TaskScope* owner = nullptr);

}  // namespace orvelle

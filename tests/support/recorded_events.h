#pragma once
// The fake service's events endpoint, for tests that read what the program sent.

#include "tests/support/fake_service.h"

#include <QByteArray>
#include <QList>

#include <nlohmann/json.hpp>

namespace orvelle::test {

// An events endpoint that keeps every event delivered, in order (and each
// request's body in `bodies` where given), and accepts each by its id.
inline void recordEvents(FakeService& fake, QList<nlohmann::ordered_json>& events,
                         QList<QByteArray>* bodies = nullptr) {
    fake.route("POST", QStringLiteral("/v1/events")).call([&events, bodies](const HttpServerRequest& request) {
        using Json = nlohmann::ordered_json;
        if (bodies)
            *bodies << request.body;
        const Json body = Json::parse(request.body.toStdString(), nullptr, false);
        Json ids = Json::array();
        if (body.is_object() && body.contains("events") && body["events"].is_array()) {
            for (const Json& event : body["events"]) {
                events << event;
                if (event.is_object() && event.contains("id"))
                    ids.push_back(event["id"]);
            }
        }
        return FakeAnswer::json(202, Json{{"acceptedDeliveryIds", ids}});
    });
}

}  // namespace orvelle::test

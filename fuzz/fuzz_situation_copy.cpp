// The service's document of situation texts, as the reader fetches it and the
// screens check it. Input: the content type up to the first line break, then
// the body.

#include "app/core/situation_copy.h"
#include "fuzz/fuzz_support.h"

#include <QCoro/QCoroTask>

using namespace orvelle;

namespace {

// Answers the situation copy reader with a response built from the input, so its fetch needs no
// network. The entry point fills that response, gives this client to the reader and waits for the
// read. A document that comes back goes through the live-stream notice and then the text check for
// the title and body of each item. The stored response is copied on each send, so a repeated
// request gets the same answer.
class CannedClient : public HttpClient {
public:
    explicit CannedClient(HttpResponse response) : _response(std::move(response)) {}
    QCoro::Task<HttpResponse> send(HttpRequest request) override {
        HttpResponse response = _response;
        response.request = std::move(request);
        co_return response;
    }
    void close() override {}

private:
    HttpResponse _response;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    QByteArray rest = fuzz::bytesOf(data, size);
    HttpResponse response;
    response.status = 200;
    // "text/html", a line feed and "{}" give that content type and the body "{}". Without a line
    // feed there is no content-type header and the whole input is the body.
    const qsizetype lineEnd = rest.indexOf('\n');
    if (lineEnd >= 0) {
        response.headers.append({QByteArray("content-type"), rest.left(lineEnd)});
        rest.remove(0, lineEnd + 1);
    }
    response.body = rest;
    // The response is moved into the client here, so it must be complete by now.
    SituationCopyReader reader(QStringLiteral("https://service.invalid"), {},
                               std::make_unique<CannedClient>(std::move(response)));
    // Blocks until the coroutine has finished; an empty result skips the item checks below.
    const std::optional<SituationCopyReader::Document> document = QCoro::waitFor(reader.read());
    (void)reader.peek();
    (void)liveStreamNoticeBody(document);
    if (document) {
        const auto items = document->find("items");
        if (items != document->end() && items->is_object()) {
            for (const auto& [name, item] : items->items()) {
                if (!item.is_object())
                    continue;
                // Either field may be missing; one that is present is checked whatever its JSON
                // type.
                for (const char* field : {"title", "body"}) {
                    const auto it = item.find(field);
                    if (it != item.end())
                        (void)isValidSituationText(*it, 200, {QStringLiteral("name")});
                }
            }
        }
    }
    return 0;
}

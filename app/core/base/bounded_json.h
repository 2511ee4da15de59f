#pragma once
// The one way JSON from outside the program (files, service answers, stored
// texts) becomes a value: a document nested deeper than kMaxJsonDepth is
// refused before it is parsed. The parser, the copies and the printing of a
// value all recurse once per level, so an unbounded depth is a stack overflow
// (or a quadratic pretty-print) waiting for the first hostile file.

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <string>
#include <string_view>

namespace orvelle {

// Far deeper than any document the program writes or any service sends.
inline constexpr int kMaxJsonDepth = 256;

// Whether the arrays and objects of `text` nest at most `limit` deep. Looks
// only at brackets outside strings; says nothing about whether it is JSON.
bool jsonDepthWithin(std::string_view text, int limit = kMaxJsonDepth);

// As J::parse(text, nullptr, false): a discarded value for text that is not
// JSON, and also for a document nested deeper than kMaxJsonDepth.
template <typename J = nlohmann::ordered_json>
J parseOutsideJson(std::string_view text) {
    if (!jsonDepthWithin(text))
        return J(J::value_t::discarded);
    return J::parse(text.begin(), text.end(), nullptr, false);
}

template <typename J = nlohmann::ordered_json>
J parseOutsideJson(const QByteArray& bytes) {
    return parseOutsideJson<J>(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

template <typename J = nlohmann::ordered_json>
J parseOutsideJson(const std::string& text) {
    return parseOutsideJson<J>(std::string_view(text));
}

template <typename J = nlohmann::ordered_json>
J parseOutsideJson(const QString& text) {
    return parseOutsideJson<J>(text.toUtf8());
}

}  // namespace orvelle

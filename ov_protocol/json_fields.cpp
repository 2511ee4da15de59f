/*
 * Looks up a key in a JSON object and either converts its value or throws a JsonTypeError naming
 * the key, the wanted type and the found one. The required readers refuse an absent key and null
 * alike, while the optional ones return none for both.
 */
#include "ov_protocol/json_fields.h"

namespace orvelle::json_fields {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString keyText(std::string_view key) {
    return QString::fromUtf8(key.data(), qsizetype(key.size()));
}

// Gives, for example, "start" must be a number, got string. Since it never returns, callers may
// dereference the pointer after their check.
[[noreturn]] void wrongType(std::string_view key, const QString& expected, const Json* value) {
    throw JsonTypeError(QStringLiteral("\"%1\" must be %2, got %3")
                            .arg(keyText(key), expected,
                                 value ? typeName(*value) : QStringLiteral("nothing")));
}

// The pointer leads into `object` and is valid only while that lives unchanged. A value that is
// not an object acts as if the key were absent.
const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

QString typeName(const Json& value) { return QString::fromLatin1(value.type_name()); }

const Json& requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        throw JsonTypeError(QStringLiteral("%1 must be an object, got %2")
                                .arg(keyText(what), typeName(value)));
    }
    return value;
}

double requireNumber(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    // Text is not converted: "1.5" in quotes is refused.
    if (!value || !value->is_number()) wrongType(key, QStringLiteral("a number"), value);
    return value->get<double>();
}

QString requireText(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || !value->is_string()) wrongType(key, QStringLiteral("a string"), value);
    return QString::fromStdString(value->get_ref<const std::string&>());
}

std::optional<QString> optionalText(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) wrongType(key, QStringLiteral("a string or null"), value);
    return QString::fromStdString(value->get_ref<const std::string&>());
}

std::optional<double> optionalNumber(const Json& object, std::string_view key) {
    const Json* value = find(object, key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_number()) wrongType(key, QStringLiteral("a number or null"), value);
    return value->get<double>();
}

}  // namespace orvelle::json_fields

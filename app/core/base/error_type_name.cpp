/*
 * Rethrows a stored exception to learn its dynamic type, then demangles that type's name.
 */
#include "app/core/base/error_type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace orvelle {

QString errorTypeName(const std::exception_ptr& error) {
    const std::type_info* type = nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The type_info lasts until the program ends, so the pointer outlives this catch.
        type = &typeid(e);
    } catch (...) {
        return QStringLiteral("unknown");
    }
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    const QString out = QString::fromUtf8(status == 0 && name ? name : type->name());
    // The demangler's buffer comes from malloc; null after a failure is fine here.
    std::free(name);
    return out;
}

}  // namespace orvelle

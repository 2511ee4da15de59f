#pragma once
// The demangled name of a failure's type, for diagnostics marks that name a
// failure by its kind rather than by its text.

#include <QString>

#include <exception>

namespace orvelle {

// "orvelle::FormatError" and the like; "unknown" for what is not a
// std::exception.
QString errorTypeName(const std::exception_ptr& error);

}  // namespace orvelle

#pragma once
// Native libraries whose functions are found by name at run time, so App
// carries no link-time dependency on them and tests can stand in for one.

#include <memory>
#include <stdexcept>

namespace orvelle {

// A symbol that the library does not have; the message is the platform's.
class NativeSymbolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NativeLibrary {
public:
    virtual ~NativeLibrary() = default;

    // The address of `symbol`; throws NativeSymbolError when there is none.
    virtual void* lookup(const char* symbol) const = 0;

    // The running process: the program and every library it has loaded,
    // including those loaded privately (App itself is, and so are its
    // dependencies). No library file is opened.
    static std::shared_ptr<const NativeLibrary> process();
};

}  // namespace orvelle

#include "ov_opus/native_library.h"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

namespace orvelle {

namespace {

int collectObjectName(struct dl_phdr_info* info, size_t, void* out) {
    if (info->dlpi_name && info->dlpi_name[0] != '\0')
        static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
    return 0;
}

class ProcessLibrary final : public NativeLibrary {
public:
    void* lookup(const char* symbol) const override {
        // The global scope first: the program and what it links.
        dlerror();
        if (void* found = dlsym(RTLD_DEFAULT, symbol))
            return found;
        const char* err = dlerror();
        const std::string globalError = err ? err : std::string("undefined symbol: ") + symbol;

        // Then objects loaded with local scope (the host loads App that way,
        // which hides App's own dependencies from the global scope). Names are
        // collected first: reopening an object inside the iteration callback
        // would take the loader's lock twice.
        std::vector<std::string> names;
        dl_iterate_phdr(collectObjectName, &names);
        for (const std::string& name : names) {
            void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
            if (!handle)
                continue;
            void* found = dlsym(handle, symbol);
            // Only drops the reference that RTLD_NOLOAD took; the object stays loaded.
            dlclose(handle);
            if (found)
                return found;
        }
        throw NativeSymbolError(globalError);
    }
};

}  // namespace

std::shared_ptr<const NativeLibrary> NativeLibrary::process() {
    static const auto library = std::make_shared<const ProcessLibrary>();
    return library;
}

}  // namespace orvelle

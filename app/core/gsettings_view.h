/*
 * Reads desktop settings by resolving GIO's C functions with dlopen and dlsym into one table of
 * function pointers, then wrapping a single schema in an object that owns its references. Callers
 * first obtain the table from Gio::get(), which may be null, and pass it by reference to a view.
 * The getters check the key first and fall back to an empty or zero result, so a view whose schema
 * was not found can still be queried.
 */
#pragma once
// The desktop's settings (GSettings), read through GIO looked up at run
// time: a missing library or schema means no desktop settings, and the app
// needs no build-time dependency on it.

#include <QString>
#include <QStringList>

#include <dlfcn.h>

#include <optional>
#include <type_traits>

namespace orvelle {

// Handles are plain void* and GLib's gboolean and gint are int, so no GLib header is needed. The
// signatures must match the C functions, since the cast in load() checks nothing.
struct Gio {
    using SourceGetDefault = void* (*)();
    using SourceLookup = void* (*)(void*, const char*, int);
    using SchemaUnref = void (*)(void*);
    using SchemaHasKey = int (*)(void*, const char*);
    using SettingsNewFull = void* (*)(void*, void*, const char*);
    using GetString = char* (*)(void*, const char*);
    using GetInt = int (*)(void*, const char*);
    using GetBoolean = int (*)(void*, const char*);
    using GetStrv = char** (*)(void*, const char*);
    using Free = void (*)(void*);
    using Strfreev = void (*)(char**);
    using ObjectUnref = void (*)(void*);

    SourceGetDefault sourceGetDefault = nullptr;
    SourceLookup sourceLookup = nullptr;
    SchemaUnref schemaUnref = nullptr;
    SchemaHasKey schemaHasKey = nullptr;
    SettingsNewFull settingsNewFull = nullptr;
    GetString getString = nullptr;
    GetInt getInt = nullptr;
    GetBoolean getBoolean = nullptr;
    GetStrv getStrv = nullptr;
    Free free = nullptr;
    Strfreev strfreev = nullptr;
    ObjectUnref objectUnref = nullptr;

    static const Gio* get() {
        // The first call loads and later calls reuse the result, including a null one, so a failed
        // load is not retried.
        static const Gio* gio = load();
        return gio;
    }

    static const Gio* load() {
        // Kept open for the life of the process: GObject types cannot be unloaded.
        void* lib = dlopen("libgio-2.0.so.0", RTLD_LAZY | RTLD_LOCAL);
        if (!lib)
            return nullptr;
        static Gio gio;
        auto sym = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        // The chain stops at the first missing symbol and null is returned then, so callers never
        // see a partly filled table.
        const bool ok = sym(gio.sourceGetDefault, "g_settings_schema_source_get_default") &&
                        sym(gio.sourceLookup, "g_settings_schema_source_lookup") &&
                        sym(gio.schemaUnref, "g_settings_schema_unref") &&
                        sym(gio.schemaHasKey, "g_settings_schema_has_key") &&
                        sym(gio.settingsNewFull, "g_settings_new_full") &&
                        sym(gio.getString, "g_settings_get_string") && sym(gio.getInt, "g_settings_get_int") &&
                        sym(gio.getBoolean, "g_settings_get_boolean") &&
                        sym(gio.getStrv, "g_settings_get_strv") && sym(gio.free, "g_free") &&
                        sym(gio.strfreev, "g_strfreev") && sym(gio.objectUnref, "g_object_unref");
        return ok ? &gio : nullptr;
    }
};

// One schema's settings object; every key is checked before it is read,
// because GIO aborts on a key the schema lacks.
class GSettingsView {
public:
    GSettingsView(const Gio& gio, const char* schemaId) : _gio(gio) {
        void* source = gio.sourceGetDefault();
        if (!source)
            return;
        // The 1 makes the lookup search parent sources as well. The schema is a reference this
        // object owns, unlike the default source, which is borrowed.
        _schema = gio.sourceLookup(source, schemaId, 1);
        if (_schema)
            _settings = gio.settingsNewFull(_schema, nullptr, nullptr);
    }
    ~GSettingsView() {
        if (_settings)
            _gio.objectUnref(_settings);
        if (_schema)
            _gio.schemaUnref(_schema);
    }
    // A copy would release the same two references a second time.
    GSettingsView(const GSettingsView&) = delete;
    GSettingsView& operator=(const GSettingsView&) = delete;

    bool valid() const { return _settings != nullptr; }
    // Settings exist only together with a schema, so _schema is non-null when passed on. Only the
    // key's presence is checked, not its type: the caller must pick the getter that fits.
    bool has(const char* key) const { return _settings && _gio.schemaHasKey(_schema, key); }

    QString string(const char* key) const {
        if (!has(key))
            return {};
        char* value = _gio.getString(_settings, key);
        const QString out = value ? QString::fromUtf8(value) : QString();
        if (value)
            _gio.free(value);
        return out;
    }
    // A missing key reads as 0, just like a stored 0; has() tells them apart.
    int integer(const char* key) const { return has(key) ? _gio.getInt(_settings, key) : 0; }
    std::optional<bool> boolean(const char* key) const {
        if (!has(key))
            return std::nullopt;
        return _gio.getBoolean(_settings, key) != 0;
    }
    QStringList strings(const char* key) const {
        QStringList out;
        if (!has(key))
            return out;
        char** values = _gio.getStrv(_settings, key);
        if (!values)
            return out;
        // The array ends with a null pointer; strfreev then frees the strings and the array
        // together.
        for (char** p = values; *p; ++p)
            out << QString::fromUtf8(*p);
        _gio.strfreev(values);
        return out;
    }

private:
    const Gio& _gio;
    void* _schema = nullptr;
    void* _settings = nullptr;
};

}  // namespace orvelle

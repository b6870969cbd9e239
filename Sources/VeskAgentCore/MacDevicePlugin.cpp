/*
 * Carries the plug-in and runtime interfaces across a C boundary in both directions. On the
 * plug-in side, ExportedObject wraps a C++ implementation and static tables of functions forward
 * calls to it; on the host side, ForeignPlugin and ForeignRuntime wrap such an object and call
 * through its table. Text results travel through a sink callback, so neither side has to free the
 * other's strings. An object is first asked for a protocol's table by name, and a wrapper is made
 * only if it answers with one.
 */
#include "MacDevicePlugin.h"

#include <cstring>

namespace vesk::agent {

// A plug-in that does not override this still gets a runtime: it offers no initial snapshot,
// returns snapshots unchanged and maps no bridge leaves.
std::shared_ptr<MacDeviceRuntime> MacDevicePluginBase::createRuntime() const {
    return std::make_shared<MacDeviceRuntimeBase>();
}

// Takes over the caller's reference, so the caller must not release the object itself. The deleter
// calls the object's own release function, which lets the side that allocated it also free it.
MacObjectRef adoptMacObject(VeskObject* object) {
    if (object == nullptr) return nullptr;
    return MacObjectRef(object, [](VeskObject* o) { o->isa->release(o); });
}

namespace {

// ---- plug-in side: C tables over C++ objects ----

template <class T>
struct ExportedObject : VeskObject {
    ExportedObject(const VeskObjectInterface* interface, std::shared_ptr<const T> object)
        : VeskObject{interface}, impl(std::move(object)) {}
    // Keeps the implementation alive for as long as the C object exists, whoever else holds it.
    std::shared_ptr<const T> impl;
};

// The cast is unchecked: T must be the type the object was exported with. This holds because each
// table is handed out only by the interface that its own export function installs.
template <class T>
const T& implOf(VeskObject* self) {
    return *static_cast<ExportedObject<T>*>(self)->impl;
}

// Deletes through the full exported type, so the reference held in impl is dropped too.
template <class T>
void releaseExported(VeskObject* self) {
    delete static_cast<ExportedObject<T>*>(self);
}

// The text is passed with its length and lives only for the duration of the call, so a sink must
// copy what it wants to keep.
void answer(VeskTextSink sink, void* context, const std::string& text) {
    if (sink != nullptr) sink(context, text.data(), text.size());
}

std::string textOf(const char* text, size_t length) { return text ? std::string(text, length) : std::string(); }

// Entries are matched to the table's fields by position, so their order must follow the struct.
// Each one catches everything, because an exception must not cross the C boundary; a text call
// that fails simply never calls the sink.
const MacDevicePluginTable pluginTable = {
    [](VeskObject* self, VeskTextSink sink, void* context) {
        try {
            answer(sink, context, implOf<MacDevicePlugin>(self).pluginId());
        } catch (...) {
        }
    },
    [](VeskObject* self, VeskTextSink sink, void* context) {
        try {
            answer(sink, context, implOf<MacDevicePlugin>(self).pluginVersion());
        } catch (...) {
        }
    },
    [](VeskObject* self) -> double {
        try {
            return implOf<MacDevicePlugin>(self).pluginApiVersion();
        } catch (...) {
            // There is no sink here to leave silent, so a failure is reported as version 0.
            return 0;
        }
    },
    [](VeskObject* self) -> VeskObject* {
        try {
            auto runtime = implOf<MacDevicePlugin>(self).createRuntime();
            // The new object goes out as a raw pointer that the caller owns;
            // ForeignPlugin::createRuntime adopts it.
            return runtime ? exportMacDeviceRuntime(std::move(runtime)) : nullptr;
        } catch (...) {
            return nullptr;
        }
    },
};

const MacDeviceRuntimeTable runtimeTable = {
    [](VeskObject* self, const char* config, size_t length, VeskTextSink sink, void* context) {
        try {
            std::optional<std::string> text;
            // A null pointer means no configuration, which is kept distinct from a configuration
            // of empty text.
            if (config != nullptr) text = std::string(config, length);
            // Without a snapshot the sink is not called, and the host's optional stays empty.
            if (auto snapshot = implOf<MacDeviceRuntime>(self).makeInitialSnapshotJSON(text))
                answer(sink, context, *snapshot);
        } catch (...) {
        }
    },
    [](VeskObject* self, const char* snapshot, size_t length, VeskTextSink sink, void* context) {
        try {
            answer(sink, context, implOf<MacDeviceRuntime>(self).normalizeSnapshotJSON(textOf(snapshot, length)));
        } catch (...) {
        }
    },
    [](VeskObject* self, const char* snapshot, size_t length, VeskTextSink sink, void* context) {
        try {
            answer(sink, context, implOf<MacDeviceRuntime>(self).prepareCacheForStorageJSON(textOf(snapshot, length)));
        } catch (...) {
        }
    },
    [](VeskObject* self, const char* id, size_t idLength, const char* profile, size_t profileLength,
       VeskTextSink sink, void* context) {
        try {
            answer(sink, context,
                   implOf<MacDeviceRuntime>(self).bridgeLeavesJSON(textOf(id, idLength), textOf(profile, profileLength)));
        } catch (...) {
        }
    },
};

const VeskObjectInterface pluginInterface = {
    [](VeskObject*, const char* protocol) -> const void* {
        // Names are compared by content, since a bundle and the host may hold separate copies of
        // the same literal. The table returned is static and is not owned by the caller.
        return protocol && std::strcmp(protocol, MacDevicePlugin::protocolName) == 0 ? &pluginTable : nullptr;
    },
    &releaseExported<MacDevicePlugin>,
};

const VeskObjectInterface runtimeInterface = {
    [](VeskObject*, const char* protocol) -> const void* {
        return protocol && std::strcmp(protocol, MacDeviceRuntime::protocolName) == 0 ? &runtimeTable : nullptr;
    },
    &releaseExported<MacDeviceRuntime>,
};

// ---- host side: C++ interfaces over C tables ----

void collect(void* context, const char* text, size_t length) {
    *static_cast<std::optional<std::string>*>(context) = std::string(text ? text : "", text ? length : 0);
}

// Holds a reference to the object beside its table, so the object outlives every call made through
// it.
class ForeignRuntime final : public MacDeviceRuntime {
public:
    ForeignRuntime(MacObjectRef object, const MacDeviceRuntimeTable* table) : object_(std::move(object)), table_(table) {}

    std::optional<std::string> makeInitialSnapshotJSON(const std::optional<std::string>& config) const override {
        std::optional<std::string> out;
        // collect writes into the local out while the call runs, so the sink must be used before
        // the function returns. If it is called more than once, the last text wins.
        table_->makeInitialSnapshotJSON(object_.get(), config ? config->data() : nullptr, config ? config->size() : 0,
                                        &collect, &out);
        return out;
    }
    std::string normalizeSnapshotJSON(const std::string& snapshot) const override {
        std::optional<std::string> out;
        table_->normalizeSnapshotJSON(object_.get(), snapshot.data(), snapshot.size(), &collect, &out);
        // No answer and an empty answer both become "" here; only makeInitialSnapshotJSON keeps
        // the two apart.
        return out.value_or("");
    }
    std::string prepareCacheForStorageJSON(const std::string& snapshot) const override {
        std::optional<std::string> out;
        table_->prepareCacheForStorageJSON(object_.get(), snapshot.data(), snapshot.size(), &collect, &out);
        return out.value_or("");
    }
    std::string bridgeLeavesJSON(const std::string& id, const std::string& profile) const override {
        std::optional<std::string> out;
        table_->bridgeLeavesJSON(object_.get(), id.data(), id.size(), profile.data(), profile.size(), &collect, &out);
        return out.value_or("");
    }

private:
    MacObjectRef object_;
    const MacDeviceRuntimeTable* table_;
};

class ForeignPlugin final : public MacDevicePlugin {
public:
    ForeignPlugin(MacObjectRef object, const MacDevicePluginTable* table) : object_(std::move(object)), table_(table) {}

    std::string pluginId() const override {
        std::optional<std::string> out;
        table_->pluginId(object_.get(), &collect, &out);
        return out.value_or("");
    }
    std::string pluginVersion() const override {
        std::optional<std::string> out;
        table_->pluginVersion(object_.get(), &collect, &out);
        return out.value_or("");
    }
    double pluginApiVersion() const override { return table_->pluginApiVersion(object_.get()); }
    std::shared_ptr<MacDeviceRuntime> createRuntime() const override {
        // Null passes straight through: a null object gives a null reference, then no table, then
        // a null runtime. An object that lacks the runtime protocol is released on the way.
        return macDeviceRuntimeFor(adoptMacObject(table_->createRuntime(object_.get())));
    }

private:
    MacObjectRef object_;
    const MacDevicePluginTable* table_;
};

// The result is cast from an untyped pointer, so Table must be the struct that belongs to the
// protocol named. A null object, interface or query function counts as not conforming.
template <class Table>
const Table* conformance(const MacObjectRef& object, const char* protocol) {
    if (!object || object->isa == nullptr || object->isa->queryInterface == nullptr) return nullptr;
    return static_cast<const Table*>(object->isa->queryInterface(object.get(), protocol));
}

}  // namespace

std::shared_ptr<MacDevicePlugin> macDevicePluginFor(MacObjectRef object) {
    const auto* table = conformance<MacDevicePluginTable>(object, MacDevicePlugin::protocolName);
    if (table == nullptr) return nullptr;
    // The table is fetched before the reference is moved away, and the wrapper then holds both.
    return std::make_shared<ForeignPlugin>(std::move(object), table);
}

std::shared_ptr<MacDeviceRuntime> macDeviceRuntimeFor(MacObjectRef object) {
    const auto* table = conformance<MacDeviceRuntimeTable>(object, MacDeviceRuntime::protocolName);
    if (table == nullptr) return nullptr;
    return std::make_shared<ForeignRuntime>(std::move(object), table);
}

// The caller owns the returned object and must release it through its interface or hand it to
// adoptMacObject. A null implementation gives null, so an exported object always has something to
// call.
VeskObject* exportMacDevicePlugin(std::shared_ptr<const MacDevicePlugin> plugin) {
    if (!plugin) return nullptr;
    return new ExportedObject<MacDevicePlugin>(&pluginInterface, std::move(plugin));
}

VeskObject* exportMacDeviceRuntime(std::shared_ptr<const MacDeviceRuntime> runtime) {
    if (!runtime) return nullptr;
    return new ExportedObject<MacDeviceRuntime>(&runtimeInterface, std::move(runtime));
}

}  // namespace vesk::agent

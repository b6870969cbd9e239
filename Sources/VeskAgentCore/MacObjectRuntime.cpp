/*
 * Keeps a registry of classes by name, filled by the host's base classes and by the entry
 * functions of bundles. An entry function receives a registrar whose callback leads back to
 * registerClass; lookUpClass then hands out copies that can be checked and instantiated. One mutex
 * guards the map.
 */
#include "MacObjectRuntime.h"

#include <Bundle.h>

namespace vesk::agent {

MacObjectRuntime::MacObjectRuntime() {
    registerClass(macClassDescriptor<MacDevicePluginBase>(MacDevicePluginBase::className, VESK_ROOT_CLASS_NAME));
    registerClass(macClassDescriptor<MacDeviceRuntimeBase>(MacDeviceRuntimeBase::className, VESK_ROOT_CLASS_NAME));
}

MacObjectRuntime& MacObjectRuntime::shared() {
    static MacObjectRuntime runtime;
    return runtime;
}

bool MacObjectRuntime::registerClass(const VeskClassDescriptor& descriptor) {
    if (descriptor.abiVersion != VESK_OBJECT_ABI_VERSION || descriptor.name == nullptr || descriptor.name[0] == '\0' ||
        descriptor.allocInit == nullptr || std::string_view(descriptor.name) == VESK_ROOT_CLASS_NAME)
        return false;
    // The names are copied, but allocInit still points into the bundle's code. A null superclass
    // becomes "", which no registered class can bear.
    Class cls{descriptor.name, descriptor.superclassName ? descriptor.superclassName : "", descriptor.allocInit};
    std::lock_guard guard(lock_);
    return classes_.emplace(cls.name, cls).second;
}

std::optional<MacObjectRuntime::Class> MacObjectRuntime::lookUpClass(std::string_view name) const {
    std::lock_guard guard(lock_);
    const auto it = classes_.find(name);
    if (it == classes_.end()) return std::nullopt;
    return it->second;
}

bool MacObjectRuntime::isObjectClass(const Class& cls) const {
    std::lock_guard guard(lock_);
    std::string super = cls.superclassName;
    // Names are unique, so a chain longer than the registry has a cycle.
    for (std::size_t steps = 0; steps <= classes_.size(); ++steps) {
        // The root is matched by name because registerClass refuses to store it. If A and B name
        // each other as superclass, the loop gives up after three steps.
        if (super == VESK_ROOT_CLASS_NAME) return true;
        const auto it = classes_.find(super);
        if (it == classes_.end()) return false;
        super = it->second.superclassName;
    }
    return false;
}

MacObjectRef MacObjectRuntime::instantiate(const Class& cls) const {
    if (cls.allocInit == nullptr) return nullptr;
    return adoptMacObject(cls.allocInit());
}

int MacObjectRuntime::registerBundleClasses(const bundle::Bundle& bundle) {
    auto entry = reinterpret_cast<VeskBundleEntryFunction>(bundle.symbol(VESK_BUNDLE_ENTRY_SYMBOL));
    if (entry == nullptr) return -1;
    const VeskClassRegistrar registrar{
        VESK_OBJECT_ABI_VERSION, this, [](void* registry, const VeskClassDescriptor* descriptor) -> int {
            return descriptor && static_cast<MacObjectRuntime*>(registry)->registerClass(*descriptor) ? 1 : 0;
        }};
    // Called without the lock: the callback takes it in registerClass, and the mutex is not
    // recursive.
    return entry(&registrar);
}

}  // namespace vesk::agent

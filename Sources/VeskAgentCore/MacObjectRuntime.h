#pragma once
#include "MacDevicePlugin.h"
#include "MacObjectABI.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::bundle {
class Bundle;
}

namespace vesk::agent {

// The process's class registry: classes by name, as the host's own code and loaded bundles
// register them. A name is taken once; later registrations of it are refused.
class MacObjectRuntime {
public:
    struct Class {
        std::string name;
        std::string superclassName;
        VeskObject* (*allocInit)() = nullptr;
    };

    // The registry of this copy of the agent core, holding the base classes of the device-plugin
    // interface from the start. A plug-in's own copy has its own, which the host never sees.
    static MacObjectRuntime& shared();

    bool registerClass(const VeskClassDescriptor& descriptor);
    std::optional<Class> lookUpClass(std::string_view name) const;
    // Whether the class's superclass chain ends at the root class.
    bool isObjectClass(const Class& cls) const;
    // A new instance from the class's default initialiser; none when it made nothing.
    MacObjectRef instantiate(const Class& cls) const;

    // Calls a loaded bundle's entry function with this registry; the number of classes it
    // registered, or -1 when it has no entry function.
    int registerBundleClasses(const bundle::Bundle& bundle);

private:
    MacObjectRuntime();

    mutable std::mutex lock_;
    std::map<std::string, Class, std::less<>> classes_;
};

}  // namespace vesk::agent

#pragma once
#include "MacObjectABI.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vesk::agent {

class MacDeviceRuntime;

// What the host asks of a device plug-in's principal class. Every value is text or a number.
class MacDevicePlugin {
public:
    static constexpr const char* protocolName = "_TtP13VeskAgentCore15MacDevicePlugin_";
    virtual ~MacDevicePlugin() = default;
    virtual std::string pluginId() const = 0;
    virtual std::string pluginVersion() const = 0;
    virtual double pluginApiVersion() const = 0;
    virtual std::shared_ptr<MacDeviceRuntime> createRuntime() const = 0;
};

// The model-specific seeding, normalisation and engine mapping. Called from several threads at
// once, so an implementation holds no mutable state.
class MacDeviceRuntime {
public:
    static constexpr const char* protocolName = "_TtP13VeskAgentCore16MacDeviceRuntime_";
    virtual ~MacDeviceRuntime() = default;
    virtual std::optional<std::string> makeInitialSnapshotJSON(const std::optional<std::string>& defaultConfigJSON) const = 0;
    virtual std::string normalizeSnapshotJSON(const std::string& snapshotJSON) const = 0;
    virtual std::string prepareCacheForStorageJSON(const std::string& snapshotJSON) const = 0;
    virtual std::string bridgeLeavesJSON(const std::string& profileId, const std::string& profileJSON) const = 0;
};

// What a plug-in derives from; overrides only the members it needs.
class MacDevicePluginBase : public MacDevicePlugin {
public:
    static constexpr const char* className = "_TtC13VeskAgentCore19MacDevicePluginBase";
    std::string pluginId() const override { return {}; }
    std::string pluginVersion() const override { return "0.0.0"; }
    double pluginApiVersion() const override { return 1; }
    std::shared_ptr<MacDeviceRuntime> createRuntime() const override;
};

class MacDeviceRuntimeBase : public MacDeviceRuntime {
public:
    static constexpr const char* className = "_TtC13VeskAgentCore20MacDeviceRuntimeBase";
    std::optional<std::string> makeInitialSnapshotJSON(const std::optional<std::string>&) const override {
        return std::nullopt;
    }
    std::string normalizeSnapshotJSON(const std::string& snapshotJSON) const override { return snapshotJSON; }
    std::string prepareCacheForStorageJSON(const std::string& snapshotJSON) const override { return snapshotJSON; }
    std::string bridgeLeavesJSON(const std::string&, const std::string&) const override { return "[]"; }
};

// An object of the object runtime, released when the last reference goes.
using MacObjectRef = std::shared_ptr<VeskObject>;
MacObjectRef adoptMacObject(VeskObject* object);

// The host's view of an object that conforms to a protocol: calls go through the object's table,
// so it works the same for the host's own classes and for a bundle's.
std::shared_ptr<MacDevicePlugin> macDevicePluginFor(MacObjectRef object);
std::shared_ptr<MacDeviceRuntime> macDeviceRuntimeFor(MacObjectRef object);

// The plug-in side: objects that answer the protocol tables by calling a C++ implementation.
// Exceptions never leave them; a call that fails answers none.
VeskObject* exportMacDevicePlugin(std::shared_ptr<const MacDevicePlugin> plugin);
VeskObject* exportMacDeviceRuntime(std::shared_ptr<const MacDeviceRuntime> runtime);

// A class descriptor whose instances are a default-constructed T behind the matching table.
template <class T>
VeskClassDescriptor macClassDescriptor(const char* name, const char* superclassName) {
    VeskObject* (*allocInit)() = []() -> VeskObject* {
        try {
            if constexpr (std::is_base_of_v<MacDevicePlugin, T>) {
                return exportMacDevicePlugin(std::make_shared<const T>());
            } else {
                static_assert(std::is_base_of_v<MacDeviceRuntime, T>, "a plug-in class implements a protocol");
                return exportMacDeviceRuntime(std::make_shared<const T>());
            }
        } catch (...) {
            return nullptr;
        }
    };
    return VeskClassDescriptor{VESK_OBJECT_ABI_VERSION, name, superclassName, allocInit};
}

}  // namespace vesk::agent

namespace vesk::agent {

// The body of a bundle's entry function: registers each class with the host, unless the host
// speaks another version of the object runtime. Answers how many the host took.
inline int registerMacClasses(const VeskClassRegistrar* registrar, std::initializer_list<VeskClassDescriptor> classes) {
    if (registrar == nullptr || registrar->abiVersion != VESK_OBJECT_ABI_VERSION || registrar->registerClass == nullptr)
        return 0;
    int taken = 0;
    for (const auto& descriptor : classes) taken += registrar->registerClass(registrar->registry, &descriptor);
    return taken;
}

}  // namespace vesk::agent

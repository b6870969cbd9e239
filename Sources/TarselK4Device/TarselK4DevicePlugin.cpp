/*
 * Creates the runtime for the host and registers the plug-in and runtime classes, each under its
 * own name together with the name of its base class. The host passes a registrar to the exported
 * function; runtimes then come from createRuntime.
 */
#include "TarselK4DevicePlugin.h"

#include "TarselK4DeviceRuntime.h"

namespace vesk::tarselk4 {

std::shared_ptr<agent::MacDeviceRuntime> TarselK4DevicePlugin::createRuntime() const {
    // Each call makes a new runtime; instances hold no state, so they are interchangeable.
    return std::make_shared<TarselK4DeviceRuntime>();
}

}  // namespace vesk::tarselk4

// The library's one exported symbol: hands the host both classes by name.
extern "C" __attribute__((visibility("default"))) int VeskBundleRegisterClasses(const VeskClassRegistrar* registrar) {
    using namespace vesk;
    return agent::registerMacClasses(
        registrar,
        {agent::macClassDescriptor<tarselk4::TarselK4DevicePlugin>(tarselk4::TarselK4DevicePlugin::className,
                                                                   agent::MacDevicePluginBase::className),
         agent::macClassDescriptor<tarselk4::TarselK4DeviceRuntime>(tarselk4::TarselK4DeviceRuntime::className,
                                                                    agent::MacDeviceRuntimeBase::className)});
}

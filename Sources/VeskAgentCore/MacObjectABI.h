/* The object runtime between the agent and its plug-in bundles, in plain C so that no C++ object,
 * allocator or library copy crosses the boundary. A bundle exports one function,
 * VeskBundleRegisterClasses, which registers its classes by name with the host's registry. Objects
 * are opaque; the host asks each one for an interface table by protocol name and only passes text
 * and numbers through those tables. Answers come back through a sink the caller passes, so no
 * memory changes hands. */
#ifndef VESK_MAC_OBJECT_ABI_H
#define VESK_MAC_OBJECT_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a table below changes shape; the host refuses classes built against another. */
#define VESK_OBJECT_ABI_VERSION 1u

/* The name of the root class every instantiable class must descend from. */
#define VESK_ROOT_CLASS_NAME "VeskObject"
#define VESK_BUNDLE_ENTRY_SYMBOL "VeskBundleRegisterClasses"

typedef struct VeskObject VeskObject;

/* Receives one text answer; the text is only valid during the call. */
typedef void (*VeskTextSink)(void* context, const char* text, size_t length);

typedef struct VeskObjectInterface {
    /* The table of a protocol this object conforms to, or NULL. */
    const void* (*queryInterface)(VeskObject* self, const char* protocolName);
    /* Ends the one reference its creator handed out. */
    void (*release)(VeskObject* self);
} VeskObjectInterface;

struct VeskObject {
    const VeskObjectInterface* isa;
};

typedef struct VeskClassDescriptor {
    uint32_t abiVersion;
    const char* name;           /* unique in the process; lives as long as the bundle */
    const char* superclassName; /* VESK_ROOT_CLASS_NAME or another registered class */
    VeskObject* (*allocInit)(void);
} VeskClassDescriptor;

typedef struct VeskClassRegistrar {
    uint32_t abiVersion;
    void* registry;
    /* 1 when the class was registered, 0 when refused (wrong version, name taken, no name). */
    int (*registerClass)(void* registry, const VeskClassDescriptor* descriptor);
} VeskClassRegistrar;

/* The one symbol a bundle exports. Answers the number of classes the host took. */
typedef int (*VeskBundleEntryFunction)(const VeskClassRegistrar* registrar);

/* "_TtP13VeskAgentCore15MacDevicePlugin_" */
typedef struct MacDevicePluginTable {
    void (*pluginId)(VeskObject* self, VeskTextSink sink, void* context);
    void (*pluginVersion)(VeskObject* self, VeskTextSink sink, void* context);
    double (*pluginApiVersion)(VeskObject* self);
    /* A new object conforming to the runtime protocol, owned by the caller; NULL on failure. */
    VeskObject* (*createRuntime)(VeskObject* self);
} MacDevicePluginTable;

/* "_TtP13VeskAgentCore16MacDeviceRuntime_". A NULL text argument is "none"; a call that does not
 * call the sink answers none. */
typedef struct MacDeviceRuntimeTable {
    void (*makeInitialSnapshotJSON)(VeskObject* self, const char* defaultConfig, size_t length,
                                    VeskTextSink sink, void* context);
    void (*normalizeSnapshotJSON)(VeskObject* self, const char* snapshot, size_t length,
                                  VeskTextSink sink, void* context);
    void (*prepareCacheForStorageJSON)(VeskObject* self, const char* snapshot, size_t length,
                                       VeskTextSink sink, void* context);
    void (*bridgeLeavesJSON)(VeskObject* self, const char* profileId, size_t idLength, const char* profile,
                             size_t profileLength, VeskTextSink sink, void* context);
} MacDeviceRuntimeTable;

#ifdef __cplusplus
}
#endif

#endif

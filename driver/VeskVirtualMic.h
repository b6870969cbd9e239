// The virtual microphone plug-in: a stereo loopback device with the UID "VeskVirtualMic:0".
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

// The factory named by the bundle's property list; the plug-in's only exported symbol. Answers the
// driver reference for the audio-server plug-in type, NULL for any other type.
extern "C" __attribute__((visibility("default"))) void* VeskVirtualMic_Create(CFAllocatorRef allocator,
                                                                             CFUUIDRef requestedTypeUUID);

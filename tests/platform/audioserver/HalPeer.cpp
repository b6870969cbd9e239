// A second client process for the cross-process tests: takes hog mode on a device and holds it
// until killed.
#include <CoreAudio/AudioHardware.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "hog") != 0) {
        std::fprintf(stderr, "usage: vesk_hal_peer hog UID\n");
        return 64;
    }
    AudioObjectPropertyAddress translate {kAudioHardwarePropertyTranslateUIDToDevice, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    CFStringRef uid = CFStringCreateWithCString(kCFAllocatorDefault, argv[2], kCFStringEncodingUTF8);
    AudioObjectID device = 0;
    UInt32 size = sizeof(device);
    // The qualifier is the string reference itself, passed by address, so its size is that of a
    // pointer and not of the text.
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &translate, sizeof(uid), &uid, &size, &device);
    CFRelease(uid);
    AudioObjectPropertyAddress hog {kAudioDevicePropertyHogMode, kAudioObjectPropertyScopeGlobal,
                                    kAudioObjectPropertyElementMain};
    pid_t self = getpid();
    OSStatus status = AudioObjectSetPropertyData(device, &hog, 0, nullptr, sizeof(self), &self);
    std::printf("hog %d\n", static_cast<int>(status));
    // The process never exits by itself, so on a pipe or file the line would otherwise stay in the
    // buffer unseen.
    std::fflush(stdout);
    // pause() returns after a handled signal; the loop goes back to waiting so that the process
    // stays alive.
    for (;;) pause();
}

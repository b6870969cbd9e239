// vesk_audio_list: prints the audio devices (id, UID, name, channels, rates, buffer size) and the
// default input; with an option, changes the default input or plugs a simulated device in or out.
#include "DeviceQuery.h"

#include <CoreAudio/VeskAudioServerProperties.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace vesk::audiotools;

namespace {

// Returns the exit code 64, so a wrong command line can be told apart from a request that failed,
// for which report gives 1.
int usage() {
    std::fprintf(stderr,
                 "usage: vesk_audio_list [--set-default-input UID | --unplug UID | --replug UID | --stats UID]\n");
    return 64;
}

// Rounds to whole hertz, so 44100.0 becomes "44100" in both the rate= and the rates= column.
std::string rateText(double r) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.0f", r);
    return buf;
}

// The request goes to the system object with the UID as its value, so no device ID has to be
// looked up first, unlike --stats and --set-default-input.
int setStringProperty(AudioObjectPropertySelector selector, const char* uid) {
    AudioObjectPropertyAddress a {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, uid, kCFStringEncodingUTF8);
    // The value handed over is the string reference itself, hence the address of s and the size of
    // a pointer rather than the length of the text. The Create call gave this function ownership,
    // so the reference is released once the request has returned.
    OSStatus status = AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof(s), &s);
    CFRelease(s);
    return status;
}

// Turns a status into an exit code: noErr gives 0 without a word, anything else prints its
// explanation and gives 1. A raw OSStatus would not survive as an exit code, which keeps only 8
// bits.
int report(OSStatus status, const char* what) {
    if (status == noErr) return 0;
    std::fprintf(stderr, "vesk_audio_list: %s failed: %s\n", what, statusText(status).c_str());
    return 1;
}

int printStats(const char* uid) {
    AudioObjectID device = findDevice(uid);
    if (device == kAudioObjectUnknown) return report(kAudioHardwareBadDeviceError, "finding the device");
    AudioObjectPropertyAddress a {kVeskAudioServerPropertyCycleStats, kAudioObjectPropertyScopeGlobal,
                                  kAudioObjectPropertyElementMain};
    // Zeroed first, so a field the call does not fill prints as 0.
    VeskAudioDeviceCycleStats st {};
    UInt32 size = sizeof(st);
    OSStatus status = AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &st);
    if (status != noErr) return report(status, "reading the counters");
    std::printf("cycles=%llu lateWakeups=%llu missedCycles=%llu outputNotReady=%llu clientSkipped=%llu "
                "latenessP50Ns=%llu latenessP99Ns=%llu latenessMaxNs=%llu policy=%d priority=%d "
                "nodeUnderflows=%llu nodeOverflows=%llu\n",
                (unsigned long long)st.cycles, (unsigned long long)st.lateWakeups,
                (unsigned long long)st.missedCycles, (unsigned long long)st.outputNotReady,
                (unsigned long long)st.clientSkipped, (unsigned long long)st.latenessP50Ns,
                (unsigned long long)st.latenessP99Ns, (unsigned long long)st.latenessMaxNs, (int)st.schedPolicy,
                (int)st.schedPriority, (unsigned long long)st.nodeUnderflows, (unsigned long long)st.nodeOverflows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each option takes exactly one value, so a valid call has either three arguments counting the
    // program name or just one. "--stats" without a UID makes two and ends in usage below.
    if (argc == 3) {
        std::string option = argv[1];
        if (option == "--set-default-input") {
            AudioObjectID device = findDevice(argv[2]);
            if (device == kAudioObjectUnknown) return report(kAudioHardwareBadDeviceError, "finding the device");
            AudioObjectPropertyAddress a {kAudioHardwarePropertyDefaultInputDevice, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
            return report(AudioObjectSetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, sizeof(device), &device),
                          "setting the default input");
        }
        if (option == "--unplug") return report(setStringProperty(kVeskAudioServerPropertyUnplugDevice, argv[2]), "unplug");
        if (option == "--replug") return report(setStringProperty(kVeskAudioServerPropertyReplugDevice, argv[2]), "replug");
        if (option == "--stats") return printStats(argv[2]);
        return usage();
    }
    if (argc != 1) return usage();

    // Asks only for the size of the device list, to learn whether the server answers. deviceIDs
    // returns a plain vector without a status, so a failure there could not be told from a machine
    // with no devices.
    AudioObjectPropertyAddress probe {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                                      kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    OSStatus status = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &probe, 0, nullptr, &size);
    if (status != noErr) return report(status, "reaching the audio server");

    // With no default input there is no object to ask for a UID. That case and a UID that cannot
    // be read both print "(none)".
    AudioObjectID defaultInput = defaultInputDevice();
    auto defaultUID = defaultInput != kAudioObjectUnknown ? stringProperty(defaultInput, kAudioDevicePropertyDeviceUID)
                                                          : std::nullopt;
    std::printf("default input: %s\n", defaultUID ? defaultUID->c_str() : "(none)");
    for (AudioObjectID id : deviceIDs()) {
        auto uid = stringProperty(id, kAudioDevicePropertyDeviceUID);
        auto name = stringProperty(id, kAudioObjectPropertyName);
        std::string rates;
        for (const auto& r : availableRates(id)) {
            if (!rates.empty()) rates += ",";
            // A range whose ends are equal is one fixed rate. The ranges 44100 to 44100 and 48000
            // to 96000 come out as "44100,48000-96000".
            rates += r.mMinimum == r.mMaximum ? rateText(r.mMinimum) : rateText(r.mMinimum) + "-" + rateText(r.mMaximum);
        }
        // An unreadable UID shows as "?", an unreadable name as an empty pair of quotes. The
        // strings made by rateText live until the printf call has finished, so their c_str
        // pointers hold.
        std::printf("device %u uid=%s name=\"%s\" in=%u out=%u rate=%s rates=%s buffer=%u\n", id,
                    uid ? uid->c_str() : "?", name ? name->c_str() : "", channelCount(id, kAudioObjectPropertyScopeInput),
                    channelCount(id, kAudioObjectPropertyScopeOutput), rateText(nominalRate(id)).c_str(), rates.c_str(),
                    bufferFrameSize(id));
    }
    return 0;
}

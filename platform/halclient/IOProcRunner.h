#pragma once
#include <CoreAudio/AudioHardware.h>

#include <map>
#include <memory>
#include <mutex>

namespace vesk::hal {

// The process's I/O procedures. Each started one has a shared-memory exchange with the server and
// a thread that waits for each published cycle, copies its input, calls the procedure with zeroed
// output and marks the output done.
class IOProcRunner {
public:
    static IOProcRunner& shared();

    OSStatus create(AudioObjectID device, AudioDeviceIOProc proc, void* clientData, AudioDeviceIOProcID* outID);
    OSStatus destroy(AudioObjectID device, AudioDeviceIOProcID id);
    OSStatus start(AudioObjectID device, AudioDeviceIOProcID id);
    OSStatus stop(AudioObjectID device, AudioDeviceIOProcID id);

    bool anyStarted() const;
    // After a new connection to a restarted server: map a fresh exchange for every procedure that
    // was running and hand it to its I/O thread, so it goes on once its device is back. Runs on
    // the clean-up thread; the old mappings are unmapped there once the I/O threads have left them.
    void restartAfterReconnect();
    // The server ended a running procedure's stream: try to start it again on the clean-up thread
    // (it succeeds once the device is back, with the same id). Called from the I/O thread.
    void resumeLater(VeskAudioIOProcRecord* rec);
    // Runs internal clean-up work (never on the socket reader, never on an I/O thread).
    void post(std::function<void()> work);

private:
    IOProcRunner();
    std::shared_ptr<VeskAudioIOProcRecord> find(AudioDeviceIOProcID id) const;

    mutable std::mutex mutex_;
    std::map<VeskAudioIOProcRecord*, std::shared_ptr<VeskAudioIOProcRecord>> records_;
    std::shared_ptr<ListenerExecutor> worker_;
};

}  // namespace vesk::hal

#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::app {

// Microphone access as the supervisor asks for it. Linux has no per-application permission, so
// the system answer is "authorized"; tests install a scripted one.
class MicrophonePermission {
public:
    enum class Status { notDetermined, restricted, denied, authorized };
    using Answer = std::function<void(bool granted)>;

    virtual ~MicrophonePermission() = default;
    virtual Status authorizationStatus() = 0;
    // Asks the user; the answer may arrive later, on any thread.
    virtual void requestAccess(Answer answer) = 0;

    static std::shared_ptr<MicrophonePermission> system();
};

// A permission with a fixed status whose requests wait until answer() is called.
class ScriptedMicrophonePermission final : public MicrophonePermission {
public:
    explicit ScriptedMicrophonePermission(Status status) : status_(status) {}

    Status authorizationStatus() override;
    void requestAccess(Answer answer) override;
    // Answers every waiting request, on the calling thread; later requests wait again.
    void answer(bool granted);
    std::size_t waitingRequests() const;

private:
    mutable std::mutex mutex_;
    Status status_;
    std::vector<Answer> waiting_;
};

}  // namespace vesk::app

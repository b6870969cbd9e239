/*
 * Provides one permission that grants each request at once on the caller's thread, and a scripted
 * one that queues requests under a mutex until answer() sets the status and releases them.
 */
#include "MicrophonePermission.h"

namespace vesk::app {

namespace {

class LinuxMicrophonePermission final : public MicrophonePermission {
public:
    Status authorizationStatus() override { return Status::authorized; }
    void requestAccess(Answer answer) override { answer(true); }
};

}  // namespace

std::shared_ptr<MicrophonePermission> MicrophonePermission::system() {
    static const auto permission = std::make_shared<LinuxMicrophonePermission>();
    return permission;
}

MicrophonePermission::Status ScriptedMicrophonePermission::authorizationStatus() {
    std::lock_guard lock(mutex_);
    return status_;
}

void ScriptedMicrophonePermission::requestAccess(Answer answer) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(answer));
}

void ScriptedMicrophonePermission::answer(bool granted) {
    std::vector<Answer> answers;
    {
        std::lock_guard lock(mutex_);
        answers.swap(waiting_);
        status_ = granted ? Status::authorized : Status::denied;
    }
    // Runs with the mutex released, so a callback may call back into this object without deadlock;
    // a request it makes joins the emptied queue and waits for the next answer().
    for (auto& a : answers) a(granted);
}

std::size_t ScriptedMicrophonePermission::waitingRequests() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace vesk::app

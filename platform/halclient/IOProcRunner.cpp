#include "IOProcRunner.h"

#include "HALConnection.h"
#include "PropertyListeners.h"
#include "audioserver/ExchangeRegion.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

using vesk::audio::ExchangeCycleInfo;
using vesk::audio::ExchangeRegion;
using vesk::audio::StreamGeometry;
using vesk::audio::WaitResult;

struct VeskAudioIOProcRecord {
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    std::uint32_t tag = 0;

    std::mutex control;  // start, stop and destroy of this procedure
    bool started = false;
    std::uint64_t runId = 0;
    std::thread thread;
    std::atomic<std::thread::id> ioThread {};
    std::atomic<bool> stop {false};
    std::atomic<bool> stopFromInside {false};
    std::atomic<bool> destroyFromInside {false};

    // The exchange used by the I/O thread; swapped (by that thread, under regionMutex) when a
    // replacement arrives after the server restarted.
    std::mutex regionMutex;
    std::condition_variable idle;
    std::unique_ptr<ExchangeRegion> region;
    std::unique_ptr<ExchangeRegion> replacement;
    std::atomic<bool> replacementReady {false};
};

namespace vesk::hal {
namespace {

using Record = VeskAudioIOProcRecord;

struct StreamReply {
    OSStatus status = kAudioHardwareNotRunningError;
    std::unique_ptr<ExchangeRegion> region;
};

StreamReply requestStream(const Record& rec) {
    audio::WireWriter w(audio::Op::StartIO, 0);
    w.put(rec.device).put(rec.tag);
    Reply reply = HALConnection::shared().call(w);
    StreamReply out;
    out.status = reply.status;
    if (reply.status != noErr) return out;
    audio::WireReader r(reply.payload.data(), reply.payload.size());
    auto geometry = r.get<StreamGeometry>();
    std::string error;
    if (!r.ok()) {
        out.status = kAudioHardwareUnspecifiedError;
        return out;
    }
    out.region = ExchangeRegion::attach(reply.takeFd(), geometry, error);
    if (!out.region) out.status = kAudioHardwareUnspecifiedError;
    return out;
}

void releaseStream(const Record& rec) {
    audio::WireWriter w(audio::Op::StopIO, 0);
    w.put(rec.device).put(rec.tag);
    HALConnection::shared().call(w);  // a server that has gone has dropped the stream already
}

void makeRealtime() {
    sched_param param {};
    param.sched_priority = 70;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // best effort
    pthread_setname_np(pthread_self(), "vesk-ioproc");
}

AudioTimeStamp stamp(double sampleTime, std::uint64_t hostTime, double rateScalar) {
    AudioTimeStamp t {};
    t.mSampleTime = sampleTime;
    t.mHostTime = hostTime;
    t.mRateScalar = rateScalar;
    t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    return t;
}

// The I/O thread: one procedure call per published cycle, always on the newest one.
void runIO(Record* rec) {
    makeRealtime();
    std::vector<float> input;
    std::uint64_t last = 0;
    auto adopt = [&](ExchangeRegion& region) {
        const StreamGeometry& g = region.geometry();
        input.assign(std::size_t(g.frames) * g.inputChannels, 0.0f);
        last = region.latest();
    };
    adopt(*rec->region);
    ExchangeCycleInfo info;

    while (!rec->stop.load(std::memory_order_acquire)) {
        if (rec->replacementReady.load(std::memory_order_acquire)) {
            std::lock_guard lock(rec->regionMutex);
            rec->region = std::move(rec->replacement);
            rec->replacementReady.store(false);
            adopt(*rec->region);
        }
        ExchangeRegion& region = *rec->region;
        const StreamGeometry& g = region.geometry();
        double period = info.sampleRate > 0 ? g.frames / info.sampleRate : g.frames / 44100.0;
        auto timeoutNs = static_cast<std::int64_t>(4 * period * 1e9);
        WaitResult waited = region.waitNewer(last, timeoutNs, rec->stop);
        if (waited == WaitResult::Stopped) break;
        if (waited != WaitResult::Ready) {
            if (waited == WaitResult::Closed) {
                // The server ended this stream (device gone, or the server is going away): idle
                // until stopped or given a new exchange.
                std::unique_lock lock(rec->regionMutex);
                rec->idle.wait_for(lock, std::chrono::milliseconds(100), [&] {
                    return rec->stop.load() || rec->replacementReady.load();
                });
            }
            continue;
        }
        std::uint64_t k = region.latest();
        if (last != 0 && k > last + 1) region.header().skipped.fetch_add(k - last - 1, std::memory_order_relaxed);
        last = k;
        if (!region.readCycle(k, info, input.data())) continue;  // overwritten while copying: dropped

        float* out = region.outputSlot(k);
        std::size_t outBytes = std::size_t(g.frames) * g.outputChannels * sizeof(float);
        std::memset(out, 0, outBytes);

        AudioBufferList inList {};
        AudioBufferList outList {};
        if (g.inputChannels > 0) {
            inList.mNumberBuffers = 1;
            inList.mBuffers[0] = {g.inputChannels, static_cast<UInt32>(input.size() * sizeof(float)), input.data()};
        }
        if (g.outputChannels > 0) {
            outList.mNumberBuffers = 1;
            outList.mBuffers[0] = {g.outputChannels, static_cast<UInt32>(outBytes), out};
        }
        AudioTimeStamp now = stamp(info.nowSampleTime, info.nowHostTime, info.rateScalar);
        AudioTimeStamp inTime = stamp(info.inputSampleTime, info.inputHostTime, info.rateScalar);
        AudioTimeStamp outTime = stamp(info.outputSampleTime, info.outputHostTime, info.rateScalar);
        rec->proc(rec->device, &now, &inList, &inTime, &outList, &outTime, rec->clientData);
        region.markDone(k);
    }
}

// With rec.control held: ends the I/O thread (waiting for a call in progress) and the stream.
void stopLocked(Record& rec) {
    if (!rec.started) return;
    rec.stop.store(true, std::memory_order_release);
    {
        std::lock_guard lock(rec.regionMutex);
        if (rec.region) rec.region->wakeWaiter();
    }
    rec.idle.notify_all();
    if (rec.thread.joinable()) rec.thread.join();
    rec.ioThread.store(std::thread::id {});
    releaseStream(rec);
    std::lock_guard lock(rec.regionMutex);
    rec.region.reset();
    rec.replacement.reset();
    rec.replacementReady.store(false);
    rec.started = false;
}

bool onIOThread(const Record& rec) { return rec.ioThread.load() == std::this_thread::get_id(); }

}  // namespace

IOProcRunner& IOProcRunner::shared() {
    static IOProcRunner* instance = new IOProcRunner();
    return *instance;
}

IOProcRunner::IOProcRunner() : worker_(makeThreadExecutor()) {}

void IOProcRunner::post(std::function<void()> work) { worker_->execute(std::move(work)); }

std::shared_ptr<Record> IOProcRunner::find(AudioDeviceIOProcID id) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : it->second;
}

bool IOProcRunner::anyStarted() const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, rec] : records_)
        if (rec->started) return true;
    return false;
}

OSStatus IOProcRunner::create(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                              AudioDeviceIOProcID* outID) {
    if (proc == nullptr || outID == nullptr) return kAudioHardwareIllegalOperationError;
    // The device must exist: ask the server for its class.
    audio::WireWriter w(audio::Op::HasProperty, 0);
    w.putAddress({device, kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    Reply reply = HALConnection::shared().call(w);
    if (reply.status != noErr) return reply.status;
    audio::WireReader r(reply.payload.data(), reply.payload.size());
    if (r.get<std::uint32_t>() == 0 || device == kAudioObjectSystemObject) return kAudioHardwareBadDeviceError;

    static std::atomic<std::uint32_t> nextTag {1};
    auto rec = std::make_shared<Record>();
    rec->device = device;
    rec->proc = proc;
    rec->clientData = clientData;
    rec->tag = nextTag.fetch_add(1);
    std::lock_guard lock(mutex_);
    records_[rec.get()] = rec;
    *outID = rec.get();
    return noErr;
}

OSStatus IOProcRunner::start(AudioObjectID device, AudioDeviceIOProcID id) {
    if (id == nullptr) return noErr;  // starting the hardware alone: it runs while any procedure does
    auto rec = find(id);
    if (!rec) return kAudioHardwareIllegalOperationError;
    if (rec->device != device) return kAudioHardwareBadDeviceError;
    if (onIOThread(*rec)) return noErr;  // running already
    std::lock_guard lock(rec->control);
    if (rec->started && rec->stop.load()) stopLocked(*rec);  // stopped from inside, not yet cleaned up
    if (rec->started) return noErr;
    StreamReply stream = requestStream(*rec);
    if (stream.status != noErr) return stream.status;
    {
        std::lock_guard regionLock(rec->regionMutex);
        rec->region = std::move(stream.region);
    }
    rec->stop.store(false);
    rec->stopFromInside.store(false);
    rec->started = true;
    std::uint64_t runId = ++rec->runId;
    HALConnection::shared().setWantsConnection(true);
    rec->thread = std::thread([this, rec, runId] {
        rec->ioThread.store(std::this_thread::get_id());
        runIO(rec.get());
        if (rec->stopFromInside.load() || rec->destroyFromInside.load()) {
            // Stopped from inside the procedure: finish the stop from another thread, which can
            // join this one.
            post([this, rec, runId] {
                std::lock_guard lock(rec->control);
                if (rec->runId == runId) stopLocked(*rec);
                HALConnection::shared().setWantsConnection(anyStarted() || !PropertyListeners::shared().empty());
            });
        }
    });
    return noErr;
}

OSStatus IOProcRunner::stop(AudioObjectID device, AudioDeviceIOProcID id) {
    if (id == nullptr) return noErr;
    auto rec = find(id);
    if (!rec) return kAudioHardwareIllegalOperationError;
    if (rec->device != device) return kAudioHardwareBadDeviceError;
    if (onIOThread(*rec)) {
        rec->stopFromInside.store(true);
        rec->stop.store(true, std::memory_order_release);
        return noErr;
    }
    {
        std::lock_guard lock(rec->control);
        stopLocked(*rec);
    }
    HALConnection::shared().setWantsConnection(anyStarted() || !PropertyListeners::shared().empty());
    return noErr;
}

OSStatus IOProcRunner::destroy(AudioObjectID device, AudioDeviceIOProcID id) {
    auto rec = find(id);
    if (!rec) return kAudioHardwareIllegalOperationError;
    if (rec->device != device) return kAudioHardwareBadDeviceError;
    {
        std::lock_guard lock(mutex_);
        records_.erase(id);
    }
    if (onIOThread(*rec)) {
        rec->destroyFromInside.store(true);
        rec->stop.store(true, std::memory_order_release);
        return noErr;  // the thread's own clean-up holds the record until it is done
    }
    std::lock_guard lock(rec->control);
    stopLocked(*rec);
    return noErr;
}

void IOProcRunner::restartAfterReconnect() {
    std::vector<std::shared_ptr<Record>> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, rec] : records_) running.push_back(rec);
    }
    for (const auto& rec : running) {
        std::lock_guard lock(rec->control);
        if (!rec->started || rec->stop.load()) continue;
        StreamReply stream = requestStream(*rec);
        if (stream.status != noErr) continue;  // the device is not back (yet)
        {
            std::lock_guard regionLock(rec->regionMutex);
            rec->replacement = std::move(stream.region);
            rec->replacementReady.store(true, std::memory_order_release);
            if (rec->region) rec->region->wakeWaiter();
        }
        rec->idle.notify_all();
    }
}

}  // namespace vesk::hal

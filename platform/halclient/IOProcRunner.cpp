#include "IOProcRunner.h"

#include "HALConnection.h"
#include "PropertyListeners.h"
#include "audioserver/ExchangeRegion.h"
#include "realtime/RealtimeThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <vector>

using vesk::audio::ExchangeCycleInfo;
using vesk::audio::ExchangeRegion;
using vesk::audio::StreamGeometry;
using vesk::audio::WaitResult;

// One mapped exchange and the input copy the I/O thread makes of it, allocated here so that
// moving to a new exchange costs the I/O thread nothing.
struct VeskAudioExchange {
    std::unique_ptr<ExchangeRegion> region;
    std::vector<float> input;
    std::uint64_t generation = 0;  // rises with each exchange mapped for the procedure
};

struct VeskAudioIOProcRecord {
    AudioObjectID device = 0;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    std::uint32_t tag = 0;

    std::mutex control;  // start, stop, destroy and exchange hand-over of this procedure
    bool started = false;
    std::uint64_t runId = 0;
    std::thread thread;
    std::atomic<std::thread::id> ioThread {};
    std::atomic<bool> stop {false};
    std::atomic<bool> stopFromInside {false};
    std::atomic<bool> destroyFromInside {false};

    // Every exchange mapped for this procedure, under `control`. Only threads holding `control`
    // map, wake and unmap them. After a server restart the new exchange is handed to the I/O
    // thread through `handover`; the I/O thread takes it at the top of its loop and says which one
    // it works on in `inUse`, and the older ones are unmapped here once it has left them.
    std::vector<std::unique_ptr<VeskAudioExchange>> exchanges;
    std::uint64_t nextGeneration = 1;
    std::atomic<VeskAudioExchange*> handover {nullptr};
    std::atomic<std::uint64_t> inUse {0};
    // The server ended the stream while the procedure runs (its device went away): the clean-up
    // thread is asked to start it again, which works once the device is back.
    std::atomic<bool> resumeAsked {false};
};

namespace vesk::hal {
namespace {

using Record = VeskAudioIOProcRecord;
using Exchange = VeskAudioExchange;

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
    pthread_setname_np(pthread_self(), "vesk-ioproc");
    // Below the server's device cycles that it follows, where the process may choose; RTKit gives
    // both its own highest. At normal priority when nothing is granted.
    realtime::makeCurrentThreadRealtime(70);
}

AudioTimeStamp stamp(double sampleTime, std::uint64_t hostTime, double rateScalar) {
    AudioTimeStamp t {};
    t.mSampleTime = sampleTime;
    t.mHostTime = hostTime;
    t.mRateScalar = rateScalar;
    t.mFlags = kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
    return t;
}

std::unique_ptr<Exchange> makeExchange(Record& rec, std::unique_ptr<ExchangeRegion> region) {
    auto ex = std::make_unique<Exchange>();
    const StreamGeometry& g = region->geometry();
    ex->input.assign(std::size_t(g.frames) * g.inputChannels, 0.0f);
    ex->region = std::move(region);
    ex->generation = rec.nextGeneration++;
    return ex;
}

// With rec.control held: wakes the I/O thread wherever it waits.
void wakeIOThread(Record& rec) {
    for (const auto& ex : rec.exchanges) ex->region->wakeWaiter();
}

// With rec.control held: unmaps the exchanges the I/O thread has left for good.
void unmapLeftExchanges(Record& rec) {
    const std::uint64_t inUse = rec.inUse.load(std::memory_order_acquire);
    std::erase_if(rec.exchanges, [&](const auto& ex) { return ex->generation < inUse; });
}

// How long after a cycle's deadline the I/O thread looks for it. The server publishes once its
// own timer has fired, to its clients one after another, so the cycle comes somewhat after its
// deadline; how much depends on the machine's load. The margin follows what is seen: it grows at
// once to cover a cycle that came later than it (the thread then waited for a wake from the
// server) and shrinks slowly while cycles are there in time. Bounded by an eighth of the period,
// so the procedure keeps most of its cycle.
class DeadlineMargin {
public:
    std::int64_t value(std::int64_t periodNs) const noexcept {
        return std::clamp(marginNs_, std::min(kFloorNs, periodNs / 8), periodNs / 8);
    }
    void cameLate(std::int64_t lateNs, std::int64_t periodNs) noexcept {
        if (lateNs > periodNs) return;  // the device paused or the thread was held up: not the server's lateness
        marginNs_ = std::min(std::max(marginNs_, lateNs + kHeadroomNs), periodNs / 8);
    }
    void cameInTime() noexcept { marginNs_ = std::max(kFloorNs, marginNs_ - marginNs_ / 256); }

private:
    static constexpr std::int64_t kFloorNs = 50'000;
    static constexpr std::int64_t kHeadroomNs = 20'000;
    std::int64_t marginNs_ = 100'000;
};

// The I/O thread: one procedure call per published cycle, always on the newest one. It neither
// allocates, locks nor unmaps: a new exchange after a server restart comes ready-made.
void runIO(Record* rec, Exchange* ex) {
    makeRealtime();
    std::uint64_t last = ex->region->latest();
    ExchangeCycleInfo info;
    DeadlineMargin margin;

    while (!rec->stop.load(std::memory_order_acquire)) {
        if (Exchange* next = rec->handover.exchange(nullptr, std::memory_order_acq_rel)) {
            ex = next;
            last = ex->region->latest();
            info = ExchangeCycleInfo {};
            rec->inUse.store(ex->generation, std::memory_order_release);  // the old one is never touched again
        }
        ExchangeRegion& region = *ex->region;
        const StreamGeometry& g = region.geometry();
        const double rate = info.sampleRate > 0 ? info.sampleRate : 44100.0;
        const auto periodNs = static_cast<std::int64_t>(g.frames / rate * 1e9);

        // Sleep on our own timer to just after the next cycle's deadline; the server then has no
        // thread to wake. Bounded, so a deadline from a clock gone astray costs two periods at most.
        const auto deadline = static_cast<std::int64_t>(info.nextHostTime);
        const bool sleptToDeadline = deadline != 0 && region.latest() <= last;
        if (sleptToDeadline) {
            const std::int64_t now = ExchangeRegion::now();
            const std::int64_t due = std::min(deadline + margin.value(periodNs), now + 2 * periodNs);
            if (due > now) ExchangeRegion::sleepUntil(due);
        }
        const std::uint64_t earlyBefore = region.header().earlyArrivals.load(std::memory_order_relaxed);
        WaitResult waited = region.waitNewer(last, 4 * periodNs, rec->stop);
        if (sleptToDeadline && waited == WaitResult::Ready) {
            if (region.header().earlyArrivals.load(std::memory_order_relaxed) != earlyBefore)
                margin.cameLate(ExchangeRegion::now() - deadline, periodNs);
            else
                margin.cameInTime();
        }
        if (waited == WaitResult::Stopped) break;
        if (waited == WaitResult::Closed) {
            // The server ended this stream (device gone, or the server is going away): idle until
            // stopped or handed a new exchange; both wake this region.
            const std::uint32_t token = region.wakeToken();
            if (!rec->resumeAsked.exchange(true, std::memory_order_acq_rel)) IOProcRunner::shared().resumeLater(rec);
            if (!rec->stop.load(std::memory_order_acquire) && rec->handover.load(std::memory_order_acquire) == nullptr)
                region.sleepOnToken(token, 100'000'000);
            info.nextHostTime = 0;
            continue;
        }
        if (waited != WaitResult::Ready) {
            info.nextHostTime = 0;
            continue;
        }
        std::uint64_t k = region.latest();
        if (last != 0 && k > last + 1) region.header().skipped.fetch_add(k - last - 1, std::memory_order_relaxed);
        last = k;
        ExchangeCycleInfo fresh;
        if (!region.readCycle(k, fresh, ex->input.data())) {  // overwritten while copying: dropped
            info.nextHostTime = 0;
            continue;
        }
        info = fresh;

        float* out = region.outputSlot(k);
        std::size_t outBytes = std::size_t(g.frames) * g.outputChannels * sizeof(float);
        std::memset(out, 0, outBytes);

        AudioBufferList inList {};
        AudioBufferList outList {};
        if (g.inputChannels > 0) {
            inList.mNumberBuffers = 1;
            inList.mBuffers[0] = {g.inputChannels, static_cast<UInt32>(ex->input.size() * sizeof(float)),
                                  ex->input.data()};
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
    wakeIOThread(rec);
    if (rec.thread.joinable()) rec.thread.join();
    rec.ioThread.store(std::thread::id {});
    releaseStream(rec);
    rec.handover.store(nullptr, std::memory_order_relaxed);
    rec.exchanges.clear();
    rec.inUse.store(0, std::memory_order_relaxed);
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
    rec->exchanges.push_back(makeExchange(*rec, std::move(stream.region)));
    Exchange* first = rec->exchanges.back().get();
    rec->inUse.store(first->generation, std::memory_order_release);
    rec->stop.store(false);
    rec->stopFromInside.store(false);
    rec->started = true;
    std::uint64_t runId = ++rec->runId;
    HALConnection::shared().setWantsConnection(true);
    rec->thread = std::thread([this, rec, runId, first] {
        rec->ioThread.store(std::this_thread::get_id());
        runIO(rec.get(), first);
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

void IOProcRunner::resumeLater(Record* closed) {
    // No audio flows while the stream is closed, so this allocation costs the I/O thread nothing.
    post([this, closed] {
        std::shared_ptr<Record> rec;
        {
            std::lock_guard lock(mutex_);
            auto it = records_.find(closed);
            if (it != records_.end()) rec = it->second;
        }
        if (!rec) return;
        {
            std::lock_guard lock(rec->control);
            if (rec->started && !rec->stop.load()) {
                unmapLeftExchanges(*rec);
                StreamReply stream = requestStream(*rec);
                if (stream.status == noErr) {
                    rec->exchanges.push_back(makeExchange(*rec, std::move(stream.region)));
                    Exchange* fresh = rec->exchanges.back().get();
                    if (Exchange* untaken = rec->handover.exchange(fresh, std::memory_order_acq_rel))
                        std::erase_if(rec->exchanges, [&](const auto& ex) { return ex.get() == untaken; });
                    wakeIOThread(*rec);
                }
            }
        }
        // The I/O thread asks again after its next idle wait while the device is still away.
        rec->resumeAsked.store(false, std::memory_order_release);
    });
}

void IOProcRunner::restartAfterReconnect() {
    std::vector<std::shared_ptr<Record>> running;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, rec] : records_) running.push_back(rec);
    }
    // Map a fresh exchange for every running procedure and hand it over; the I/O threads take
    // theirs at their next look, without waiting on anything.
    struct HandedOver {
        std::shared_ptr<Record> rec;
        std::uint64_t runId;
        std::uint64_t generation;
    };
    std::vector<HandedOver> handed;
    for (const auto& rec : running) {
        std::lock_guard lock(rec->control);
        if (!rec->started || rec->stop.load()) continue;
        unmapLeftExchanges(*rec);
        StreamReply stream = requestStream(*rec);
        if (stream.status != noErr) continue;  // the device is not back (yet)
        rec->exchanges.push_back(makeExchange(*rec, std::move(stream.region)));
        Exchange* fresh = rec->exchanges.back().get();
        if (Exchange* untaken = rec->handover.exchange(fresh, std::memory_order_acq_rel)) {
            // An earlier replacement the I/O thread never took: it cannot be in use.
            std::erase_if(rec->exchanges, [&](const auto& ex) { return ex.get() == untaken; });
        }
        wakeIOThread(*rec);
        handed.push_back({rec, rec->runId, fresh->generation});
    }
    // Unmap the old exchanges once each I/O thread has moved on. One that stays inside its
    // procedure for long keeps its old mapping until the next restart or its stop.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (const auto& h : handed) {
        while (h.rec->inUse.load(std::memory_order_acquire) < h.generation && !h.rec->stop.load() &&
               std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(h.rec->control);
        if (h.rec->started && h.rec->runId == h.runId) unmapLeftExchanges(*h.rec);
    }
}

}  // namespace vesk::hal

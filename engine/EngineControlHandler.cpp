/*
 * Turns control requests into parameter writes and chain reconfigurations, and runs
 * microphone-test captures and renders. An ordinary write goes into the parameter tree, then
 * reconfigureLocked() derives the full configuration and gives it to the host, all under
 * paramMutex_. Renders run on their own threads, whose list and event sink sit behind
 * renderMutex_; the two mutexes are never held together here. A render worker takes renderMutex_
 * once near its end, so code that joins an unfinished worker must first let go of that mutex.
 */
#include "EngineControlHandler.h"

#include <algorithm>
#include <exception>

#include <malloc.h>

#include "DspChainHost.h"
#include "MicTestRenderer.h"
#include "MicTestTap.h"

namespace vesk {

using nlohmann::json;

namespace {

// 1 to 64 ASCII letters, digits, "_" or "-".
bool validCaptureId(const std::string& id)
{
    // The empty test matters because a cancel request without an id arrives here as an empty
    // string.
    if (id.empty() || id.size() > 64)
        return false;
    for (const char c : id) {
        // Explicit ranges keep the test independent of the locale and of whether char is signed:
        // "take_01" passes, while "a/b", "a.b" and accented letters fail.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

ControlResult reconfigureFailed()
{
    // Shared by the single and batch writes, for both ways reconfigureLocked() can fail: a false
    // return and an exception.
    return ControlResult::Fail("ERR_APPLY_FAILED", "reconfigure failed");
}

// The answer to a write the tree refused; nothing was stored.
ControlResult refusedWrite(ApoParams::SetOutcome outcome, const std::string& path)
{
    if (outcome == ApoParams::SetOutcome::TooLarge)
        return ControlResult::Fail("ERR_APPLY_FAILED", "parameter tree full (limit " +
                                                           std::to_string(ApoParams::kMaxTreeBytes) +
                                                           " bytes): " + path);
    return ControlResult::Fail("ERR_BAD_PATH", "bad path: " + path);
}

}  // namespace

// The tree, formats and folders are moved or copied in, but the host and the tap stay outside
// objects, held by reference and by pointer, and must outlive this handler.
EngineControlHandler::EngineControlHandler(DspChainHost& host, ApoParams params, int sampleRate, int channels,
                                           int sourceChannels, MicTestTap* tap, std::string rawRoot,
                                           std::string cacheRoot)
    : host_(host),
      params_(std::move(params)),
      sampleRate_(sampleRate),
      channels_(channels),
      sourceChannels_(sourceChannels),
      tap_(tap),
      rawRoot_(std::move(rawRoot)),
      cacheRoot_(std::move(cacheRoot))
{
    std::lock_guard<std::mutex> lock(paramMutex_);
    try {
        // A false return is dropped just like an exception, so construction succeeds with an
        // unconfigured chain.
        reconfigureLocked();
    } catch (const std::exception&) {
        // The engine starts all the same; the next request reconfigures.
    }
}

EngineControlHandler::~EngineControlHandler()
{
    // Worker threads capture `this` and lock renderMutex_, so they must be joined while the
    // members still exist.
    shutdownMicTestRenderer();
}

bool EngineControlHandler::reconfigureLocked()
{
    // Without a derived configuration the host is not called at all and the chain keeps what it
    // had.
    const auto config = params_.toConfigJson();
    return config && host_.configure(*config, sampleRate_, channels_, sourceChannels_);
}

ControlResult EngineControlHandler::onSet(const std::string& path, const json& value)
{
    // The reserved paths must be handled before paramMutex_ is taken: starting a capture or a
    // render locks that mutex itself, and std::mutex is not recursive, so the thread would block
    // on itself. Only this method knows these paths; a batch treats them as ordinary tree paths.
    if (path == "micTest/start")
        return startMicTestCapture(value);
    if (path == "micTest/stop")
        return stopMicTestCapture(value);
    if (path == "micTest/render")
        return startMicTestRender(value);
    if (path == "micTest/cancelRender")
        return cancelMicTestRender(value);

    std::lock_guard<std::mutex> lock(paramMutex_);
    try {
        if (const auto outcome = params_.set(path, value); outcome != ApoParams::SetOutcome::Stored)
            return refusedWrite(outcome, path);
    } catch (const std::exception&) {
        return ControlResult::Fail("ERR_BAD_PATH", "bad path: " + path);
    }
    // The value is already in the tree here, so a failure from this point on is reported as an
    // apply failure and not as a bad path.
    try {
        if (!reconfigureLocked())
            return reconfigureFailed();
        return ControlResult::Ok(value);
    } catch (const std::exception&) {
        return reconfigureFailed();
    }
}

// Stores the changes in request order under one lock and configures the chain once at the end, so
// a batch of twenty changes costs one reconfiguration. The first refused change ends the request
// before the chain or the callback is reached.
ControlResult EngineControlHandler::onSetBatch(const PathValueList& changes)
{
    std::lock_guard<std::mutex> lock(paramMutex_);
    json applied = json::array();
    for (const auto& [path, value] : changes) {
        try {
            if (const auto outcome = params_.set(path, value); outcome != ApoParams::SetOutcome::Stored)
                return refusedWrite(outcome, path);
            applied.push_back({{"path", path}, {"value", value}});
        } catch (const std::exception&) {
            return ControlResult::Fail("ERR_BAD_PATH", "bad path: " + path);
        }
    }
    try {
        if (!reconfigureLocked())
            return reconfigureFailed();
        // Runs with paramMutex_ held, so the callback must not call back into onSet(),
        // onSetBatch(), onGet() or the start of a capture or render.
        if (onBatchApplied_)
            onBatchApplied_();
        return ControlResult::Ok(std::move(applied));
    } catch (const std::exception&) {
        return reconfigureFailed();
    }
}

ControlResult EngineControlHandler::onGet(const std::string& path)
{
    std::lock_guard<std::mutex> lock(paramMutex_);
    try {
        json value = params_.getPath(path);
        // A JSON null stands for "nothing stored", so a path holding null and a path that does not
        // exist give the same answer.
        if (value.is_null())
            return ControlResult::Fail("ERR_BAD_PATH", "no value at: " + path);
        return ControlResult::Ok(std::move(value));
    } catch (const std::exception& e) {
        return ControlResult::Fail("ERR_READ_FAILED", e.what());
    }
}

void EngineControlHandler::setEventSink(EventSink sink)
{
    // Workers copy the sink under this mutex just before their event, so a new sink also serves
    // renders already running that have not got that far.
    std::lock_guard<std::mutex> lock(renderMutex_);
    eventSink_ = std::move(sink);
}

json EngineControlHandler::micTestStatus()
{
    return MicTestStatusValue(tap_);
}

ControlResult EngineControlHandler::startMicTestCapture(const json& value)
{
    int rate = 0;
    int channels = 0;
    {
        std::lock_guard<std::mutex> lock(paramMutex_);
        rate = sampleRate_;
        channels = channels_;
    }
    return MicTestStartCommand(tap_, value, rate, channels);
}

ControlResult EngineControlHandler::stopMicTestCapture(const json& /*value*/)
{
    return MicTestStopCommand(tap_);
}

// Works in three steps: copy the defaults under paramMutex_, prepare the job with no lock held,
// then register the worker under renderMutex_. The render thus uses the parameters as they were at
// the request, and later writes do not alter it.
ControlResult EngineControlHandler::startMicTestRender(const json& value)
{
    MicTestRenderDefaults defaults;
    {
        std::lock_guard<std::mutex> lock(paramMutex_);
        defaults.fs = sampleRate_;
        defaults.channels = channels_;
        try {
            defaults.configText = params_.toConfigJson().value_or(std::string());
        } catch (const std::exception&) {
            // The worker reports the configuration as unreadable.
        }
    }
    auto prepared = PrepareMicTestRender(value, rawRoot_, cacheRoot_, defaults);
    // The preparation yields either a ready answer for a rejected request or a job, and only a job
    // gets past this line.
    if (auto* failure = std::get_if<ControlResult>(&prepared))
        return std::move(*failure);
    auto job = std::get<MicTestRenderJob>(std::move(prepared));
    // Built now because the job is moved into the thread below and can no longer be read here.
    const json answer = {{"captureId", job.captureId}, {"file", job.file}};

    std::lock_guard<std::mutex> lock(renderMutex_);
    reapFinishedWorkersLocked();
    // A worker whose event is out counts as ended: its thread is only returning.
    if (std::count_if(renderWorkers_.begin(), renderWorkers_.end(), [](const auto& w) { return !w->rendered.load(); }) >=
        static_cast<std::ptrdiff_t>(kMaxRenderWorkers))
        return ControlResult::Fail("ERR_RENDER_FAILED", "too many renders in progress");
    // A newer render of the same capture replaces the older one. The old worker is only asked to
    // stop and stays in the list until it is reaped.
    for (const auto& running : renderWorkers_)
        if (running->captureId == job.captureId)
            running->cancel.store(true);
    auto worker = std::make_unique<RenderWorker>();
    worker->captureId = job.captureId;
    // The thread keeps a plain pointer to the worker. The object is on the heap, so it stays put
    // when the vector grows, and it is erased only after its thread has been joined.
    RenderWorker* w = worker.get();
    try {
        w->thread = std::thread([this, w, job = std::move(job)] {
            // Asked for once the render is over, just before its event.
            RunMicTestRenderWorker(job, w->cancel, [this, w] {
                // A render allocates a few times the take's size; hand the freed pages back so an
                // idle engine returns to its resting size.
                ::malloc_trim(0);
                // Set after the trim, so the place counts as free only once the memory has been
                // handed back. The sink is returned as a copy and the lock ends with this
                // callback, so the event itself goes out without renderMutex_. The starter holds
                // that mutex until the worker is in the list, so even a very quick render waits
                // here for its registration.
                w->rendered.store(true);
                std::lock_guard<std::mutex> sinkLock(renderMutex_);
                return eventSink_;
            });
            // The last thing the thread does: from here it needs no lock, which is what lets the
            // reaper join it while holding renderMutex_.
            w->done.store(true);
        });
    } catch (const std::exception&) {
        return ControlResult::Fail("ERR_RENDER_FAILED", "render worker create failed");
    }
    renderWorkers_.push_back(std::move(worker));
    return ControlResult::Ok(answer);
}

ControlResult EngineControlHandler::cancelMicTestRender(const json& value)
{
    try {
        if (!value.is_object())
            return ControlResult::Fail("ERR_BAD_REQUEST", "cancel render: bad value");
        const auto id = value.find("captureId");
        if (id != value.end() && !id->is_string())
            return ControlResult::Fail("ERR_BAD_REQUEST", "bad captureId");
        // A missing id becomes an empty string and fails the check below, so absent and malformed
        // ids get the same answer.
        const std::string captureId = id != value.end() ? id->get<std::string>() : std::string();
        if (!validCaptureId(captureId))
            return ControlResult::Fail("ERR_BAD_REQUEST", "bad captureId");
        int cancelled = 0;
        {
            std::lock_guard<std::mutex> lock(renderMutex_);
            for (const auto& worker : renderWorkers_) {
                if (worker->captureId == captureId && !worker->done.load()) {
                    worker->cancel.store(true);
                    ++cancelled;
                }
            }
        }
        // An id with no running worker is no error: the answer is a success with "cancelled" at 0.
        // The workers are only flagged, not waited for.
        return ControlResult::Ok({{"captureId", captureId}, {"cancelled", cancelled}});
    } catch (const std::exception&) {
        return ControlResult::Fail("ERR_BAD_REQUEST", "cancel render: bad value");
    }
}

void EngineControlHandler::reapFinishedWorkersLocked()
{
    for (auto it = renderWorkers_.begin(); it != renderWorkers_.end();) {
        // Only workers past their last use of renderMutex_ are joined; joining any other one here
        // could deadlock.
        if ((*it)->done.load()) {
            if ((*it)->thread.joinable())
                (*it)->thread.join();
            it = renderWorkers_.erase(it);
        } else {
            ++it;
        }
    }
}

void EngineControlHandler::shutdownMicTestRenderer()
{
    std::vector<std::unique_ptr<RenderWorker>> workers;
    {
        std::lock_guard<std::mutex> lock(renderMutex_);
        // Cleared before the flags are set, so a worker that has not yet asked for the sink gets
        // an empty one.
        eventSink_ = nullptr;
        for (const auto& worker : renderWorkers_)
            worker->cancel.store(true);
        // Moving the list out lets the joins below run without the mutex, which the workers still
        // need to finish. It also leaves the member empty, so a second call, such as the
        // destructor's, finds nothing to join.
        workers.swap(renderWorkers_);
    }
    for (const auto& worker : workers)
        if (worker->thread.joinable())
            worker->thread.join();
}

}  // namespace vesk

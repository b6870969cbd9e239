/*
 * Drives a microphone test service through takes, renders, errors and lost connections without a
 * real engine. `Peers` stands for the engine and the interface: requests and parameter flushes are
 * stored with their completions until a test answers them, and pushes are collected for
 * inspection. A take goes from `start` to a meta.json on disk, then a flush, a render request and
 * a reported render, which ends in a push. Time moves only through a manual clock, and `settle`
 * lets the service's queue finish before results are read. Tests write the engine's files
 * themselves, so they decide whether a file or an event arrives late, broken or not at all.
 */
#include "MicTestService.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::agent::ControlResult;
using vesk::agent::JSONValue;
using vesk::agent::MicTestService;
using Object = JSONValue::Object;

namespace {

// A typing error in a test's own JSON is reported as a failure instead of quietly comparing
// against null.
JSONValue parse(std::string_view text) {
    auto value = JSONValue::parse(text);
    if (!value) ADD_FAILURE() << "bad test JSON: " << text;
    return value.value_or(JSONValue());
}

std::string str(const JSONValue& value, std::string_view path) {
    const auto found = value.valueAtPath(path);
    return found && found->stringIf() ? *found->stringIf() : "<none>";
}

// -1 marks a missing or non-numeric member; the quantities read this way are not negative.
double num(const JSONValue& value, std::string_view path) {
    const auto found = value.valueAtPath(path);
    return found && found->asDouble() ? *found->asDouble() : -1.0;
}

// The engine and the interface as the service sees them: every request and flush is recorded and
// answered by the test, every push is kept.
struct Peers {
    // The completion is kept with the request so that a test can answer it later, or even after
    // the take it belongs to has been replaced.
    struct Sent {
        std::string path;
        JSONValue value;
        MicTestService::Completion completion;
    };
    // Guards the three lists, which the service's callbacks fill while the test reads them.
    std::mutex mutex;
    std::vector<Sent> sent;
    std::vector<MicTestService::Completion> flushes;
    std::vector<JSONValue> pushes;

    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s.path);
        return out;
    }
    // Searches from the newest request backwards and returns a copy, so the result stays valid
    // while further requests are added.
    Sent last(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->path == path) return *it;
        ADD_FAILURE() << "nothing sent to " << path;
        return {};
    }
    std::size_t count(const std::string& path) {
        std::lock_guard<std::mutex> guard(mutex);
        return std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.path == path; });
    }
    std::size_t flushCount() {
        std::lock_guard<std::mutex> guard(mutex);
        return flushes.size();
    }
    // Flushes are numbered from 0 over the whole test, and answered ones stay in the list. The
    // completion is called after the lock is released because it may lead to another request or
    // flush, whose callback locks the same mutex and would otherwise block for ever.
    void answerFlush(std::size_t index, const ControlResult& result) {
        MicTestService::Completion completion;
        {
            std::lock_guard<std::mutex> guard(mutex);
            completion = flushes.at(index);
        }
        completion(result);
    }
    // Hands over the pushes since the previous call, so a second call shows only what happened in
    // between. The explicit clear is needed because a moved-from vector has no guaranteed content.
    std::vector<JSONValue> taken() {
        std::lock_guard<std::mutex> guard(mutex);
        auto out = std::move(pushes);
        pushes.clear();
        return out;
    }
};

class MicTestServiceTest : public ::testing::Test {
protected:
    vesk::test::TempDir dir{"vesk-mictest"};
    std::shared_ptr<vesk::dispatch::ManualClock> clock = std::make_shared<vesk::dispatch::ManualClock>();
    Peers peers;
    // The service is declared last because its callbacks use the members above: it is created
    // after them and released before them. The raw root is spelled with "./" and a trailing slash
    // on purpose, as one test checks its standardized form.
    std::shared_ptr<MicTestService> service = MicTestService::create(
        dir / "data/./raw/", dir / "cache",
        [this](const std::string& path, const JSONValue& value, MicTestService::Completion done) {
            std::lock_guard<std::mutex> guard(peers.mutex);
            peers.sent.push_back({path, value, std::move(done)});
        },
        [this](MicTestService::Completion done) {
            std::lock_guard<std::mutex> guard(peers.mutex);
            peers.flushes.push_back(std::move(done));
        },
        [this](const JSONValue& message) {
            std::lock_guard<std::mutex> guard(peers.mutex);
            peers.pushes.push_back(message);
        },
        clock);

    // An empty job run synchronously returns only after the work queued before it, so effects of
    // earlier calls can be checked afterwards.
    void settle() { service->queue()->sync([] {}); }
    // Time advances in steps of 50 ms with the queue drained after each, so a timer that is set
    // again by its own handler also fires within one call. Amounts are rounded up to whole steps:
    // 120 ms would run three steps, 150 ms in total.
    void advance(std::chrono::milliseconds by) {
        for (auto step = 0ms; step < by; step += 50ms) {
            clock->advance(50ms);
            settle();
        }
    }

    // Checks that the service accepted the start and returns the capture id. The engine's own
    // answer to the request is still open at that point.
    std::string start(int durationMs = 3000) {
        const auto answer = service->handle("start", Object{{"durationMs", durationMs}});
        EXPECT_EQ(answer.valueAtPath("ok"), JSONValue(true));
        return str(answer, "captureId");
    }
    // What the engine leaves when a capture ends.
    void writeCapture(const std::string& id, std::string meta = R"({"fs":44100,"ch":2,"frames":132300,"dropped":3})",
                      bool raw = true) {
        fs::create_directories(dir / "data/raw" / id);
        // The raw file is written before meta.json, because the service waits for meta.json and
        // looks for the audio once that appears. The default values describe 132300 / 44100 = 3
        // seconds.
        if (raw) std::ofstream(dir / "data/raw" / id / "pre_f32.raw") << "raw";
        std::ofstream(dir / "data/raw" / id / "meta.json") << meta;
    }
    // The engine writing a render and reporting it.
    void engineRendered(const std::string& id, const std::string& file, const std::string& extra = R"("ok":true)") {
        fs::create_directories(dir / "cache" / id);
        // Both files are created even when the event reports a failure, so that tests can see
        // whether the service deletes the render again.
        std::ofstream(dir / "cache" / id / "a.wav") << "a";
        std::ofstream(dir / "cache" / id / file) << "b";
        service->handleEngineRendered(parse(R"({"captureId":")" + id + R"(","file":")" + file + R"(",)" + extra + "}"));
        settle();
    }
    void answerFlushAndSettle(std::size_t index, const ControlResult& result = ControlResult::Ok(JSONValue())) {
        peers.answerFlush(index, result);
        settle();
    }
    // Directory order is unspecified, hence the sort. The error code keeps a missing folder from
    // throwing; it gives an empty list.
    std::vector<std::string> cacheFiles(const std::string& id) {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(dir / "cache" / id, error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Recorded through the first render's submission; returns the capture id.
    std::string recordAndSubmitFirstRender() {
        service->setHTTPBase("http://127.0.0.1:8080");
        const std::string id = start();
        writeCapture(id);
        // Three steps of the clock are enough for the poll to notice meta.json. The service then
        // asks for a flush, and answering it submits b1.wav.
        advance(150ms);
        EXPECT_EQ(peers.flushCount(), 1u);
        answerFlushAndSettle(0);
        return id;
    }
};

TEST(MicTestServiceStatic, DurationIsCorrectedAndIdsFollowTheEngineRule) {
    const struct {
        JSONValue requested;
        int expected;
    } cases[] = {{JSONValue(3000), 3000}, {JSONValue(3000.9), 3000}, {JSONValue(1), 1},
                 {JSONValue(15000), 15000}, {JSONValue(20000), 15000}, {JSONValue(0), 15000},
                 {JSONValue(-1), 15000}, {JSONValue(0.5), 15000}, {JSONValue(1e300), 15000},
                 {JSONValue("3000"), 15000}, {JSONValue(), 15000}};
    // Values from 1 to 15000 pass after the fraction is cut, so 3000.9 becomes 3000 and 0.5
    // becomes 0, which is out of range. Everything else, including text and null, yields 15000,
    // the same result as a missing value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.jsonString());
        EXPECT_EQ(MicTestService::correctedDuration(&c.requested), c.expected);
    }
    EXPECT_EQ(MicTestService::correctedDuration(nullptr), 15000);
    const std::string id = MicTestService::makeCaptureId();
    const auto dash = id.find('-');
    ASSERT_NE(dash, std::string::npos) << id;
    EXPECT_EQ(id[0], 't');
    // With 't' at position 0, a hyphen at position 14 or later means at least 13 digits between
    // them.
    EXPECT_GE(dash, 14u) << id;
    EXPECT_TRUE(std::all_of(id.begin() + 1, id.begin() + dash, ::isdigit)) << id;
    const std::string random = id.substr(dash + 1);
    EXPECT_EQ(random.size(), 32u);
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_NE(id, MicTestService::makeCaptureId());
}

TEST_F(MicTestServiceTest, RootsAreStandardizedAndAnswersForUnknownRequests) {
    EXPECT_EQ(service->rawRoot(), dir / "data/raw");
    EXPECT_EQ(service->cacheRoot(), dir / "cache");
    EXPECT_EQ(service->handle("pause", Object{}),
              parse(R"({"ok":false,"code":"ERR_BAD_REQUEST","error":"unknown micTest action"})"));
    EXPECT_EQ(service->handle("render", Object{{"captureId", "t1-abcdef"}}),
              parse(R"j({"ok":false,"code":"ERR_UNKNOWN_CAPTURE","error":"unknown captureId (record first)"})j"));
    // A request without any id gets the same answer as one with an unknown id.
    EXPECT_EQ(service->handle("render", Object{}), parse(R"j({"ok":false,"code":"ERR_UNKNOWN_CAPTURE","error":"unknown captureId (record first)"})j"));
}

// Start → meta.json → flush → render → event → "ready" with both URLs; only the newest render file
// stays beside a.wav.
TEST_F(MicTestServiceTest, TakeIsRecordedRenderedAndPublished) {
    // Leaves a folder from an earlier session behind; the start below has to remove it.
    fs::create_directories(dir / "cache/told");
    std::ofstream(dir / "cache/told/b1.wav") << "old";
    service->setHTTPBase("http://127.0.0.1:8080");
    const std::string id = start(3000);
    EXPECT_FALSE(fs::exists(dir / "cache/told")) << "a start empties the roots";
    const auto started = peers.last("micTest/start");
    EXPECT_EQ(started.value, (JSONValue(Object{{"captureId", id}, {"durationMs", 3000}})));

    // Stopping only passes the request on. The answer says "finalizing" because the take is
    // complete only once meta.json exists.
    EXPECT_EQ(service->handle("stop", Object{}),
              (JSONValue(Object{{"ok", true}, {"captureId", id}, {"finalizing", true}})));
    EXPECT_EQ(peers.last("micTest/stop").value, (JSONValue(Object{{"stop", true}, {"captureId", id}})));

    advance(300ms);
    EXPECT_EQ(peers.flushCount(), 0u) << "no meta.json yet";
    writeCapture(id);
    advance(150ms);
    ASSERT_EQ(peers.flushCount(), 1u) << "the render waits for the parameters";
    EXPECT_EQ(peers.count("micTest/render"), 0u);
    answerFlushAndSettle(0);
    // The rate and channel count come from meta.json, not from the request that started the take.
    EXPECT_EQ(peers.last("micTest/render").value,
              (JSONValue(Object{{"captureId", id}, {"file", "b1.wav"}, {"fs", 44100}, {"ch", 2}})));

    // The reported preview values replace those of the capture in "ready": 48000 instead of 44100,
    // and 144000 frames, which is again 3 seconds. `ch` and `dropped` still come from meta.json.
    engineRendered(id, "b1.wav", R"("ok":true,"previewFs":48000,"previewFrames":144000,"totalMs":12.34)");
    const auto pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0], (JSONValue(Object{{"op", "micTest"},
                                           {"event", "ready"},
                                           {"captureId", id},
                                           {"aUrl", "http://127.0.0.1:8080/mictest/" + id + "/a.wav"},
                                           {"bUrl", "http://127.0.0.1:8080/mictest/" + id + "/b1.wav"},
                                           {"fs", 48000},
                                           {"ch", 2},
                                           {"frames", 144000},
                                           {"dropped", 3},
                                           {"durationMs", 3000}})));

    // A second render with the current settings replaces the first.
    EXPECT_EQ(service->handle("render", Object{{"captureId", id}}), parse(R"({"ok":true})"));
    // A later render also flushes first, so that it uses the current settings.
    ASSERT_EQ(peers.flushCount(), 2u);
    answerFlushAndSettle(1);
    EXPECT_EQ(str(peers.last("micTest/render").value, "file"), "b2.wav");
    engineRendered(id, "b2.wav");
    const auto rendered = peers.taken();
    ASSERT_EQ(rendered.size(), 1u);
    // Only the finalize render is announced as "ready" with both addresses. Later ones are
    // "rendered" and carry just the new file, since a.wav keeps its address.
    EXPECT_EQ(rendered[0], (JSONValue(Object{{"op", "micTest"},
                                             {"event", "rendered"},
                                             {"captureId", id},
                                             {"bUrl", "http://127.0.0.1:8080/mictest/" + id + "/b2.wav"}})));
    EXPECT_EQ(cacheFiles(id), (std::vector<std::string>{"a.wav", "b2.wav"}));
}

TEST_F(MicTestServiceTest, CaptureErrorsArePushedAndKeepOrDropTheTake) {
    const struct {
        const char* name;
        const char* meta;
        bool raw;
        const char* code;
        const char* error;
        const char* laterRender;  // what a later "render" leads to
    } cases[] = {
        {"unreadable", "not json", true, "ERR_CAPTURE_UNREADABLE", "cannot open meta.json", "render: bad fs/ch"},
        {"not an object", "[1]", true, "ERR_CAPTURE_UNREADABLE", "cannot open meta.json", "render: bad fs/ch"},
        {"no frames", R"({"fs":48000,"ch":2,"frames":0})", true, "ERR_CAPTURE_EMPTY",
         "empty capture (no audio — is an app using the mic?)", "submitted"},
        {"no rate", R"({"fs":0,"ch":2,"frames":10})", true, "ERR_CAPTURE_EMPTY",
         "empty capture (no audio — is an app using the mic?)", "render: bad fs/ch"},
        {"no raw file", R"({"fs":48000,"ch":2,"frames":10})", false, "ERR_CAPTURE_UNREADABLE", "pre_f32.raw missing",
         "submitted"},
    };
    // The cases differ in what is left of the take. Where meta.json gave a usable rate and channel
    // count, a later render is submitted; where it was unreadable or had a rate of 0, the render
    // request fails on those values.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = start();
        writeCapture(id, c.meta, c.raw);
        advance(150ms);
        auto pushes = peers.taken();
        ASSERT_EQ(pushes.size(), 1u);
        EXPECT_EQ(str(pushes[0], "event"), "error");
        EXPECT_EQ(str(pushes[0], "code"), c.code);
        EXPECT_EQ(str(pushes[0], "error"), c.error);
        const std::size_t flushes = peers.flushCount();
        // The answer is positive even if the render then fails: the reason arrives as a separate
        // push.
        EXPECT_EQ(service->handle("render", Object{{"captureId", id}}).valueAtPath("ok"), JSONValue(true))
            << "the take stays";
        if (std::string(c.laterRender) == "submitted") {
            ASSERT_EQ(peers.flushCount(), flushes + 1);
            // The count taken before the request is also the index of the new flush, because
            // numbering starts at 0.
            answerFlushAndSettle(flushes);
            EXPECT_EQ(str(peers.last("micTest/render").value, "captureId"), id);
            EXPECT_TRUE(peers.taken().empty());
        } else {
            pushes = peers.taken();
            ASSERT_EQ(pushes.size(), 1u);
            EXPECT_EQ(str(pushes[0], "error"), c.laterRender);
        }
    }
}

// No meta.json in time: the take goes, the interface hears why, and the engine is told to stop, so
// a capture it still holds does not refuse every later start.
TEST_F(MicTestServiceTest, CaptureTimeOutStopsTheEngineCapture) {
    const std::string id = start(1000);
    // The stop requests are compared with an earlier count, so that only the one caused by the
    // time-out is measured.
    const std::size_t stopsBefore = peers.count("micTest/stop");
    // The limit is 1000 + 4000 = 5000 ms. Reaching it exactly does not yet end the take; the
    // further 150 ms do.
    advance(5000ms);
    EXPECT_TRUE(peers.taken().empty()) << "duration + 4000 ms is not over yet";
    advance(150ms);
    const auto pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0], (JSONValue(Object{{"op", "micTest"},
                                           {"event", "error"},
                                           {"captureId", id},
                                           {"code", "ERR_CAPTURE_TIMEOUT"},
                                           {"error", "capture timed out (no meta.json)"}})));
    EXPECT_EQ(peers.count("micTest/stop"), stopsBefore + 1);
    EXPECT_EQ(peers.last("micTest/stop").value, (JSONValue(Object{{"stop", true}, {"captureId", id}})));
    EXPECT_EQ(service->handle("render", Object{{"captureId", id}}).valueAtPath("ok"), JSONValue(false));
    // A meta.json that arrives after the time-out must not revive the take.
    writeCapture(id);
    advance(300ms);
    EXPECT_EQ(peers.flushCount(), 0u) << "the poll ended with the take";
}

TEST_F(MicTestServiceTest, RefusedStartDropsTheTake) {
    const std::string id = start();
    // The refusal arrives through the completion of the start request, after `start` has already
    // returned a positive answer to the interface.
    peers.last("micTest/start").completion(ControlResult::Err("ERR_BUSY", "capture already in progress"));
    settle();
    const auto pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(str(pushes[0], "code"), "ERR_BUSY") << "the engine's own code";
    EXPECT_EQ(str(pushes[0], "error"), "capture already in progress");
    // Stopping without a take is no error; the answer just has an empty id.
    EXPECT_EQ(service->handle("stop", Object{}).valueAtPath("captureId"), JSONValue("")) << "no active take";
    EXPECT_EQ(service->handle("render", Object{{"captureId", id}}).valueAtPath("ok"), JSONValue(false));
}

TEST_F(MicTestServiceTest, ANewStartSupersedesTheOldTake) {
    const std::string first = recordAndSubmitFirstRender();
    // The old render request is kept so that it can be answered after the new take has begun.
    const auto firstRender = peers.last("micTest/render");
    peers.taken();
    const std::string second = start();
    ASSERT_NE(first, second);
    EXPECT_EQ(peers.last("micTest/cancelRender").value, (JSONValue(Object{{"captureId", first}})));
    EXPECT_FALSE(fs::exists(dir / "data/raw" / first));

    // Both ways in which a render can end are tried for the old take: the engine's event and the
    // answer to its request.
    engineRendered(first, "b1.wav");
    firstRender.completion(ControlResult::Err("ERR_X", "late"));
    settle();
    EXPECT_TRUE(peers.taken().empty()) << "late events and answers of a superseded take are ignored";
    EXPECT_EQ(service->handle("render", Object{{"captureId", first}}).valueAtPath("ok"), JSONValue(false));
}

// A second start while a take is being captured: the engine refuses it while its capture runs,
// and the take being recorded goes on whole; when the engine takes the new start (its capture had
// already ended, for instance on a full disk), the new take replaces the old one.
TEST_F(MicTestServiceTest, ASecondStartWhileATakeIsCapturedKeepsOneOfThem) {
    const std::string first = start();
    fs::create_directories(dir / "data/raw" / first);
    // The unfinished file stands for a capture in progress. The next start must not touch it
    // before the engine has decided which take continues.
    std::ofstream(dir / "data/raw" / first / "pre_f32.raw.part") << "being written";
    const std::string refused = start();
    EXPECT_TRUE(fs::exists(dir / "data/raw" / first / "pre_f32.raw.part")) << "the take being written was removed";
    // This answers the newer start. The first take becomes the active one again, as the later stop
    // shows.
    peers.last("micTest/start").completion(ControlResult::Err("ERR_BUSY", "capture already in progress"));
    settle();
    const auto pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(str(pushes[0], "captureId"), refused);
    EXPECT_EQ(service->handle("stop", Object{}).valueAtPath("captureId"), JSONValue(first));
    writeCapture(first);
    advance(150ms);
    EXPECT_EQ(peers.flushCount(), 1u) << "the first take is finished and rendered";

    const std::string second = start();
    // The clock is not moved after these files are written, so the second take still counts as
    // being captured when the third starts.
    writeCapture(second);
    const std::string third = start();
    // The engine's acceptance is the moment at which the second take is given up and its files are
    // removed.
    peers.last("micTest/start").completion(ControlResult::Ok(JSONValue()));
    settle();
    EXPECT_FALSE(fs::exists(dir / "data/raw" / second)) << "the replaced take's files stay";
    EXPECT_EQ(service->handle("render", Object{{"captureId", second}}).valueAtPath("ok"), JSONValue(false));
    EXPECT_EQ(service->handle("stop", Object{}).valueAtPath("captureId"), JSONValue(third));
}

// Two requests while a render runs: both queued, exactly one further render follows.
TEST_F(MicTestServiceTest, RequestsDuringARenderAreQueuedIntoOneMore) {
    const std::string id = recordAndSubmitFirstRender();
    engineRendered(id, "b1.wav");
    peers.taken();

    EXPECT_EQ(service->handle("render", Object{{"captureId", id}}), parse(R"({"ok":true})"));
    // Answering the flush submits b2.wav, so the two requests that follow meet a render the engine
    // already has.
    answerFlushAndSettle(1);
    const std::size_t cancels = peers.count("micTest/cancelRender");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(service->handle("render", Object{{"captureId", id}}), parse(R"({"ok":true,"queued":true})"));
    EXPECT_EQ(peers.count("micTest/cancelRender"), cancels + 2) << "the submitted render is cancelled";

    // The cancelled render is the signal to begin the queued one. Its file is deleted and nothing
    // is pushed for it, so the only push at the end names b3.wav.
    engineRendered(id, "b2.wav", R"("ok":false,"cancelled":true)");
    EXPECT_FALSE(fs::exists(dir / "cache" / id / "b2.wav"));
    ASSERT_EQ(peers.flushCount(), 3u);
    answerFlushAndSettle(2);
    EXPECT_EQ(str(peers.last("micTest/render").value, "file"), "b3.wav");
    engineRendered(id, "b3.wav");
    const auto pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(str(pushes[0], "event"), "rendered");
    EXPECT_EQ(str(pushes[0], "bUrl"), "http://127.0.0.1:8080/mictest/" + id + "/b3.wav");
    EXPECT_EQ(peers.flushCount(), 3u) << "no further render";
    EXPECT_EQ(cacheFiles(id), (std::vector<std::string>{"a.wav", "b3.wav"}));
}

// A request during the flush of the finalize render: the flush's answer starts the next render
// instead, still the finalize one, and "ready" names it.
TEST_F(MicTestServiceTest, RequestDuringTheFinalizeRenderEndsInReadyForTheNextOne) {
    // The base ends in a slash here, and the expected addresses show that it is not doubled.
    service->setHTTPBase("http://h/");
    const std::string id = start();
    writeCapture(id);
    advance(150ms);
    EXPECT_EQ(service->handle("render", Object{{"captureId", id}}), parse(R"({"ok":true,"queued":true})"));
    EXPECT_EQ(peers.count("micTest/cancelRender"), 0u) << "nothing submitted yet";
    // As a newer request is waiting, this answer opens the next flush and submits nothing. The
    // number 1 is used up all the same, so the first file actually requested is b2.wav.
    answerFlushAndSettle(0);
    ASSERT_EQ(peers.flushCount(), 2u);
    answerFlushAndSettle(1);
    EXPECT_EQ(str(peers.last("micTest/render").value, "file"), "b2.wav");
    EXPECT_EQ(peers.count("micTest/render"), 1u);
    engineRendered(id, "b2.wav");
    const auto pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(str(pushes[0], "event"), "ready");
    EXPECT_EQ(str(pushes[0], "bUrl"), "http://h/mictest/" + id + "/b2.wav");
    EXPECT_EQ(num(pushes[0], "fs"), 44100) << "no preview rate reported: the capture's";
    // Without preview values the length comes from the capture: 132300 frames at 44100 per second
    // are 3000 ms.
    EXPECT_EQ(num(pushes[0], "durationMs"), 3000);
}

TEST_F(MicTestServiceTest, FailedRendersDeleteTheirFileAndReportWhy) {
    const std::string id = recordAndSubmitFirstRender();
    engineRendered(id, "b1.wav", R"("ok":false,"error":"empty or malformed raw capture")");
    auto pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(str(pushes[0], "error"), "empty or malformed raw capture");
    EXPECT_FALSE(fs::exists(dir / "cache" / id / "b1.wav"));

    service->handle("render", Object{{"captureId", id}});
    answerFlushAndSettle(1);
    // An event that gives no reason is reported with a general text.
    engineRendered(id, "b2.wav", R"("ok":false)");
    pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(str(pushes[0], "error"), "render failed");

    service->handle("render", Object{{"captureId", id}});
    // A failed flush ends the render before anything is submitted, but its number is spent, which
    // is why the last render here is b4.wav.
    answerFlushAndSettle(2, ControlResult::Err("ERR_DISCONNECTED", ""));
    pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(str(pushes[0], "error"), "ERR_DISCONNECTED") << "a message-less failure shows its code";

    service->handle("render", Object{{"captureId", id}});
    answerFlushAndSettle(3);
    // Here the engine refuses the request itself. That ends the render, so the event sent for it
    // afterwards finds nothing to finish.
    peers.last("micTest/render").completion(ControlResult::Err("ERR_RENDER_FAILED", "render worker create failed"));
    settle();
    pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(str(pushes[0], "error"), "render worker create failed");
    engineRendered(id, "b4.wav", R"("ok":false,"error":"stale")");
    EXPECT_TRUE(peers.taken().empty()) << "the render already ended";
}

// An engine that goes away with a render it accepted never reports it: the render fails, and a
// render asked for meanwhile is not left "queued" for ever.
TEST_F(MicTestServiceTest, LostEngineFailsTheSubmittedRender) {
    const std::string id = recordAndSubmitFirstRender();
    EXPECT_EQ(service->handle("render", Object{{"captureId", id}}), parse(R"({"ok":true,"queued":true})"));
    // With a request waiting, the loss is not reported; the waiting render starts with a flush of
    // its own. The second loss has no successor and therefore produces the error.
    service->engineConnectionLost();
    settle();
    EXPECT_TRUE(peers.taken().empty()) << "the queued render takes over";
    ASSERT_EQ(peers.flushCount(), 2u);
    answerFlushAndSettle(1);
    EXPECT_EQ(str(peers.last("micTest/render").value, "file"), "b2.wav");
    service->engineConnectionLost();
    settle();
    const auto pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(str(pushes[0], "code"), "ERR_ENGINE_STOPPED");
    EXPECT_EQ(str(pushes[0], "error"), "engine connection lost during render");
    // The missing "queued" in the answer shows that no render is considered running any more.
    EXPECT_EQ(service->handle("render", Object{{"captureId", id}}), parse(R"({"ok":true})")) << "not stuck";
}

// An engine that goes away while it captures a take never writes its meta.json: the take fails at
// once instead of when its length and the grace period have passed, and it is gone (there is
// nothing to render again).
TEST_F(MicTestServiceTest, LostEngineFailsTheTakeBeingCaptured) {
    const std::string id = start(6000);
    // The take is only 1500 ms into its 6000 ms, so the error below cannot come from the time-out.
    advance(1500ms);
    service->engineConnectionLost();
    settle();
    const auto pushes = peers.taken();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0], (JSONValue(Object{{"op", "micTest"},
                                           {"event", "error"},
                                           {"captureId", id},
                                           {"code", "ERR_ENGINE_STOPPED"},
                                           {"error", "engine connection lost during capture"}})));
    EXPECT_EQ(str(service->handle("render", Object{{"captureId", id}}), "code"), "ERR_UNKNOWN_CAPTURE");
    EXPECT_EQ(service->handle("stop", Object{}).valueAtPath("captureId"), JSONValue("")) << "no active take";
    writeCapture(id);
    // Together with the 1500 ms before, this passes the limit of 6000 + 4000 ms, so a poll or
    // time-out left running would show up.
    advance(10000ms);
    EXPECT_EQ(peers.flushCount(), 0u) << "the poll ended with the take";
    EXPECT_TRUE(peers.taken().empty()) << "no time-out follows";
}

TEST_F(MicTestServiceTest, StopAllCancelsAndForgetsEverything) {
    const std::string id = recordAndSubmitFirstRender();
    service->stopAll();
    // Checked without `settle`: the cancellation has been sent by the time `stopAll` returns.
    EXPECT_EQ(peers.last("micTest/cancelRender").value, (JSONValue(Object{{"captureId", id}})));
    // The engine may still report the render it was told to cancel. The take is forgotten, so no
    // push follows.
    engineRendered(id, "b1.wav");
    EXPECT_TRUE(peers.taken().empty());
    EXPECT_EQ(service->handle("stop", Object{}).valueAtPath("captureId"), JSONValue(""));
    EXPECT_EQ(service->handle("render", Object{{"captureId", id}}).valueAtPath("ok"), JSONValue(false));
}

}  // namespace

// The server seen from client processes: listing, listeners, default input, hog mode, and the
// faults the control channel must survive.
#include "AudioServerFixture.h"

#include "audioserver/ControlChannel.h"
#include "audioserver/ServerFolder.h"

#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vesk::test {
namespace {

// The client library's calls time out after this in this process.
const bool kShortTimeout = [] { return setenv("VESK_AUDIO_CLIENT_TIMEOUT_MS", "1500", 1) == 0; }();

using Clock = std::chrono::steady_clock;

// Adds a raw path to the control socket beside the client library, so that a test can send frames
// the library would not build and see the answer or the hang-up itself. The descriptors these
// helpers return belong to the test, which closes them.
class AudioServerSessionTest : public AudioServerFixture {
protected:
    // A raw connection, before the handshake.
    int rawConnection() {
        std::string error;
        // A failed connect is only recorded by the EXPECT below, so the caller can still get a
        // negative descriptor back.
        int fd = audio::connectControlSocket(folder, 2000, error);
        EXPECT_GE(fd, 0) << error;
        return fd;
    }
    // Built apart from rawClient so that a test can send the greeting itself and treat a failed
    // send as a result. The pid sent is this process's own.
    static audio::WireWriter hello() {
        audio::WireWriter w(audio::Op::Hello, 1);
        audio::HelloRequest h;
        h.pid = getpid();
        w.put(h);
        return w;
    }
    // A raw connection that has passed the handshake.
    int rawClient() {
        int fd = rawConnection();
        audio::WireWriter w = hello();
        EXPECT_EQ(rawRequest(fd, w), audio::kStatusOK);
        return fd;
    }
    // One exchange: sends the frame, waits up to five seconds for the next frame and takes the
    // first 32-bit integer of its payload as the status. A failed send, a time-out or a hang-up
    // gives nullopt, which compares unequal to every status. The reply is not matched to the
    // request, so no other frame may be waiting on the connection.
    std::optional<std::int32_t> rawRequest(int fd, audio::WireWriter& w) {
        if (audio::sendFrame(fd, w.finish()) != audio::SendStatus::Sent) return std::nullopt;
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return std::nullopt;
        audio::ReceivedFrame f;
        if (audio::receiveFrame(fd, f, true) != audio::ReceiveStatus::Message) return std::nullopt;
        // A frame can bring a descriptor with it, which then belongs to this process; only the
        // status is wanted here, so it is closed at once.
        if (f.fd >= 0) close(f.fd);
        audio::WireReader r(f.payload.data(), f.payload.size());
        return r.get<std::int32_t>();
    }
};

// Runs the listing tool as a child and searches its text. Each expected piece is matched as one
// string, so the order and spacing of the fields are fixed too; for the headset, nothing after the
// channel counts is checked.
TEST_F(AudioServerSessionTest, AnotherProcessListsDevicesWithUIDsNamesAndStreams) {
    int status = -1;
    std::string out = runTool("vesk_audio_list", {}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("default input: SimUSB:Test:0"), std::string::npos) << out;
    EXPECT_NE(out.find("uid=SimUSB:Test:0 name=\"VESK Tarsel K4\" in=1 out=0 rate=48000 rates=44100,48000,96000 "
                       "buffer=512"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("uid=SimUSB:Headset:0 name=\"Headset Microphone\" in=1 out=0"), std::string::npos) << out;
    EXPECT_NE(out.find("uid=VeskVirtualMic:0 name=\"VESK Tarsel K4 (Suggested)\" in=2 out=2 rate=48000 "
                       "rates=44100,48000,88200,96000,176400,192000 buffer=512"),
              std::string::npos)
        << out;
}

TEST_F(AudioServerSessionTest, UnplugNotifiesAListenerInAnotherProcessAndTheIdComesBack) {
    const AudioObjectID headset = deviceForUID(kHeadsetUID);
    ASSERT_NE(headset, 0u);
    auto changes = std::make_shared<std::atomic<int>>(0);
    // The block holds its own reference to the counter, so a notification running on the executor
    // never touches a dead one. The counter is atomic because the executor may run the block on
    // another thread.
    auto block = std::make_shared<const std::function<void(UInt32, const AudioObjectPropertyAddress*)>>(
        [changes](UInt32 n, const AudioObjectPropertyAddress* a) {
            // One call can carry several addresses; only those for the device list count.
            for (UInt32 i = 0; i < n; ++i)
                if (a[i].mSelector == kAudioHardwarePropertyDevices) changes->fetch_add(1);
        });
    auto executor = hal::makeThreadExecutor();
    auto devices = globalAddress(kAudioHardwarePropertyDevices);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, executor, block), noErr);

    int status = -1;
    runTool("vesk_audio_list", {"--unplug", kHeadsetUID}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(eventually([&] { return changes->load() >= 1; })) << "no device-list notification";
    auto list = deviceList();
    EXPECT_EQ(std::count(list.begin(), list.end(), headset), 0);
    EXPECT_EQ(deviceForUID(kHeadsetUID), 0u);

    runTool("vesk_audio_list", {"--replug", kHeadsetUID}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(eventually([&] { return changes->load() >= 2; }));
    EXPECT_EQ(deviceForUID(kHeadsetUID), headset) << "the same id after replug";

    // After removal nothing more arrives.
    ASSERT_EQ(AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, executor, block), noErr);
    // The same unplug that raised the counter earlier is repeated. The absence of a call cannot be
    // waited for, so the test gives a stray notification 200 ms to arrive and then compares with
    // this snapshot.
    int before = changes->load();
    runTool("vesk_audio_list", {"--unplug", kHeadsetUID}, &status);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(changes->load(), before);
}

// One process writes the default and this one reads it, before and after a restart. The ids
// fetched at the top are compared with fresh lookups afterwards, so a client may keep an id while
// the server is replaced.
TEST_F(AudioServerSessionTest, DefaultInputSetByOneProcessIsSeenByAnotherAndSurvivesRestart) {
    const AudioObjectID vmic = deviceForUID(kVirtualMicUID);
    const AudioObjectID mic = deviceForUID(kMicUID);
    EXPECT_EQ(defaultInput(), mic) << "the first simulated microphone by default";
    int status = -1;
    runTool("vesk_audio_list", {"--set-default-input", kVirtualMicUID}, &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(defaultInput(), vmic);

    stopServer();
    startServer();
    EXPECT_EQ(deviceForUID(kVirtualMicUID), vmic) << "ids are stable across restarts";
    EXPECT_EQ(defaultInput(), vmic);
    std::string out = runTool("vesk_audio_list", {});
    EXPECT_NE(out.find("default input: VeskVirtualMic:0"), std::string::npos) << out;
}

TEST_F(AudioServerSessionTest, HogModeIsTakenRefusedToOthersAndReleasedWhenItsOwnerIsKilled) {
    const AudioObjectID mic = deviceForUID(kMicUID);
    auto hog = globalAddress(kAudioDevicePropertyHogMode);
    // Waiting for the prefix alone lets a refused request fail at the next check with the peer's
    // output, instead of running into the time-out.
    auto peer = spawn("vesk_hal_peer", {"hog", kMicUID}, "peer.log", VESK_TEST_HAL_PEER);
    ASSERT_TRUE(peer->waitForOutput("hog ", std::chrono::seconds(20)));
    EXPECT_NE(peer->output().find("hog 0"), std::string::npos) << peer->output();

    pid_t owner = 0;
    UInt32 size = sizeof(owner);
    ASSERT_EQ(AudioObjectGetPropertyData(mic, &hog, 0, nullptr, &size, &owner), noErr);
    EXPECT_EQ(owner, peer->pid());

    // Two different refusals: this process asks for itself while the peer owns the device, then
    // names the peer's pid, which is the current owner but not the caller.
    pid_t self = getpid();
    EXPECT_NE(AudioObjectSetPropertyData(mic, &hog, 0, nullptr, sizeof(self), &self), noErr) << "hogged by another";
    pid_t spoofed = peer->pid();
    EXPECT_NE(AudioObjectSetPropertyData(mic, &hog, 0, nullptr, sizeof(spoofed), &spoofed), noErr)
        << "a process cannot name another";
    auto nsrt = globalAddress(kAudioDevicePropertyNominalSampleRate);
    // The listing test shows 96000 among this microphone's rates, so the refusal comes from the
    // hog mode and not from an unsupported rate.
    Float64 rate = 96000;
    EXPECT_NE(AudioObjectSetPropertyData(mic, &nsrt, 0, nullptr, sizeof(rate), &rate), noErr);
    AudioDeviceIOProcID proc = nullptr;
    auto noop = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void*) -> OSStatus { return noErr; };
    // Creating an IOProc is allowed on a hogged device; only starting it is refused. The same
    // IOProc is started again after the owner's death, so that success shows the hog was the only
    // obstacle.
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, noop, nullptr, &proc), noErr);
    EXPECT_EQ(AudioDeviceStart(mic, proc), kAudioDevicePermissionsError);
    // The recording tool says why in words, not as a number.
    int status = 0;
    const std::string refused = runTool("vesk_audio_record", {"--device", kMicUID, "--seconds", "1", "--out",
                                                              (dir / "refused").string()}, &status);
    EXPECT_EQ(status, 1) << refused;
    EXPECT_NE(refused.find("another program holds the device exclusively"), std::string::npos) << refused;

    // SIGKILL leaves the peer no chance to give the device back, so the server has to release it
    // when the connection closes.
    peer->signal(SIGKILL);
    peer->wait(std::chrono::seconds(10));
    // Polled, because the server may notice the hang-up some time after the process is gone. An
    // owner of -1 means that nobody holds the device.
    EXPECT_TRUE(eventually([&] {
        pid_t o = 0;
        UInt32 s = sizeof(o);
        return AudioObjectGetPropertyData(mic, &hog, 0, nullptr, &s, &o) == noErr && o == -1;
    })) << "released with its connection";
    EXPECT_EQ(AudioDeviceStart(mic, proc), noErr);
    EXPECT_EQ(AudioDeviceStop(mic, proc), noErr);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), noErr);
    EXPECT_EQ(AudioObjectSetPropertyData(mic, &hog, 0, nullptr, sizeof(self), &self), noErr);
    // Writing -1 gives up the ownership that the line above took.
    pid_t release = -1;
    EXPECT_EQ(AudioObjectSetPropertyData(mic, &hog, 0, nullptr, sizeof(release), &release), noErr);
}

// Without a server on the folder, every tool says that no server runs (not a number, nor "no such
// device").
TEST_F(AudioServerSessionTest, ToolsSayThatNoServerRunsOnAnEmptyFolder) {
    const auto empty = dir / "no-server";
    std::filesystem::create_directories(empty);
    const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
        {"vesk_audio_list", {}},
        {"vesk_audio_record", {"--device", kMicUID, "--seconds", "1", "--out", (dir / "none").string()}},
        {"vesk_audio_play", {"--device", kMicUID, "--frame-index", "--seconds", "1"}},
    };
    for (const auto& [tool, args] : tools) {
        // The environment entry points the tool at the empty folder. The fixture's server is not
        // stopped, so a tool that ignored the entry would find it and fail this test.
        ChildProcess child(bin(tool), args, dir / (tool + "-no-server.log"), {"VESK_AUDIO_SERVER_DIR=" + empty.string()});
        EXPECT_EQ(child.wait(std::chrono::seconds(60)), 1) << tool << ": " << child.output();
        EXPECT_NE(child.output().find("the audio server is not running"), std::string::npos) << tool << ": " << child.output();
    }
}

TEST_F(AudioServerSessionTest, ASecondServerOnTheSameFolderRefusesToStart) {
    // The second server shares the folder but has its own state directory, so the refusal can only
    // be about the folder.
    auto second = std::make_unique<ChildProcess>(
        bin("vesk_audio_server"), std::vector<std::string> {"--folder", folder.string(), "--state", (dir / "s2").string()},
        dir / "second.log");
    EXPECT_EQ(second->wait(std::chrono::seconds(20)), 2) << second->output();
    EXPECT_NE(second->output().find("another audio server"), std::string::npos) << second->output();
    EXPECT_TRUE(server->running());
    EXPECT_NE(deviceForUID(kMicUID), 0u) << "the first one still serves";
}

TEST_F(AudioServerSessionTest, MalformedOversizedAndUnknownRequestsGetErrorsOrAClosedConnection) {
    int fd = rawClient();
    // The operation is kept as a plain number so that a case can hold one that audio::Op does not
    // define.
    struct Case {
        const char* what;
        std::uint32_t op;
        std::vector<std::uint8_t> payload;
        std::int32_t status;
    };
    // Layout of a property request: a 16-byte address (object, selector, scope, element), four
    // bytes of capacity at 16, then a value made of its kind at 20, its length at 24 and its bytes
    // from 28. Here the value is empty.
    std::vector<std::uint8_t> hugeCapacity(16 + 4 + 8, 0);
    std::uint32_t object = 1, selector = kAudioHardwarePropertyDevices, scope = kAudioObjectPropertyScopeGlobal;
    std::memcpy(&hugeCapacity[0], &object, 4);
    std::memcpy(&hugeCapacity[4], &selector, 4);
    std::memcpy(&hugeCapacity[8], &scope, 4);
    std::uint32_t capacity = 0xFFFFFFFF;
    std::memcpy(&hugeCapacity[16], &capacity, 4);
    std::vector<std::uint8_t> badValue(16 + 4 + 8, 0);
    // The message ends at byte 28, right after the length, so none of the 1000 announced bytes
    // exist. The address stays zero, yet the expected status is a bad request and not an error
    // about the object.
    std::uint32_t kind = 2, length = 1000;  // a string longer than the message
    std::memcpy(&badValue[20], &kind, 4);
    std::memcpy(&badValue[24], &length, 4);
    // Raw bytes where the server's host reads a string object: the bytes must never be taken for
    // a pointer. The translation then finds no device.
    std::vector<std::uint8_t> byteQualifier(16 + 4 + 8 + 8, 0x41);
    // The last eight bytes keep the 0x41 filler. Read as a pointer they would be
    // 0x4141414141414141, which is not null, so a null check would not stop the server from
    // following it.
    selector = kAudioHardwarePropertyTranslateUIDToDevice;
    capacity = 4;
    kind = 1;
    length = 8;
    std::memcpy(&byteQualifier[0], &object, 4);
    std::memcpy(&byteQualifier[4], &selector, 4);
    std::memcpy(&byteQualifier[8], &scope, 4);
    std::memset(&byteQualifier[12], 0, 4);
    std::memcpy(&byteQualifier[16], &capacity, 4);
    std::memcpy(&byteQualifier[20], &kind, 4);
    std::memcpy(&byteQualifier[24], &length, 4);
    std::vector<std::uint8_t> byteQualifierSize(byteQualifier);
    // A size request has no capacity field. Cutting bytes 16 to 19 moves the kind from 20 to 16
    // and the length from 24 to 20, and the message shrinks from 36 to 32 bytes.
    byteQualifierSize.erase(byteQualifierSize.begin() + 16, byteQualifierSize.begin() + 20);  // no capacity
    const Case cases[] = {
        {"unknown op", 4242, {}, audio::kStatusUnknownOp},
        {"bytes for a string qualifier", static_cast<std::uint32_t>(audio::Op::GetPropertyData), byteQualifier,
         audio::kStatusOK},
        {"bytes for a string qualifier, size", static_cast<std::uint32_t>(audio::Op::GetPropertyDataSize),
         byteQualifierSize, audio::kStatusOK},
        {"short payload", static_cast<std::uint32_t>(audio::Op::GetPropertyData), {1, 2, 3}, audio::kStatusBadRequest},
        {"value running past the end", static_cast<std::uint32_t>(audio::Op::GetPropertyData), badValue,
         audio::kStatusBadRequest},
        {"capacity beyond the cap", static_cast<std::uint32_t>(audio::Op::GetPropertyData), hugeCapacity,
         audio::kStatusOK},
        {"stop of a stream never started", static_cast<std::uint32_t>(audio::Op::StopIO), std::vector<std::uint8_t>(8, 0),
         kAudioHardwareIllegalOperationError},
    };
    // The cases share one connection, so each must leave it open and in step for the next.
    for (const auto& c : cases) {
        audio::WireWriter w(static_cast<audio::Op>(c.op), 7);
        w.putBytes(c.payload.data(), c.payload.size());
        EXPECT_EQ(rawRequest(fd, w), c.status) << c.what;
    }
    // Still connected after all of them; an oversized message then closes it.
    audio::WireWriter ping(audio::Op::Ping, 8);
    EXPECT_EQ(rawRequest(fd, ping), audio::kStatusOK);
    std::vector<std::uint8_t> huge(audio::kMaxMessageBytes + 64, 0);
    // The header gives the true length of the buffer, itself included, so the message is
    // consistent and breaks only the size cap.
    audio::FrameHeader h {static_cast<std::uint32_t>(huge.size()), static_cast<std::uint32_t>(audio::Op::Ping), 9};
    std::memcpy(huge.data(), &h, sizeof(h));
    // A larger send buffer is requested because the check below needs one send call to take the
    // whole message. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
    // would end the test process.
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    ASSERT_EQ(send(fd, huge.data(), huge.size(), MSG_NOSIGNAL), static_cast<ssize_t>(huge.size()));
    pollfd p {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    // A peer that closes with unread data in its buffer can show up as a reset instead of an end
    // of stream, so both count as closed.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "closed";
    close(fd);
    EXPECT_NE(deviceForUID(kMicUID), 0u) << "others are served";
}

TEST_F(AudioServerSessionTest, AServerOutOfDescriptorsTurnsNewConnectionsAwayAndServesTheOthers) {
    // A server started with few descriptors, so that connections alone use them up.
    stopServer();
    rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The server inherits the limits in force when it is started, so the low one is set only
    // around startServer. Just the soft limit changes, which lets an unprivileged process raise it
    // again; this process then has room for its own hundred connections.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    startServer();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    // A sanitizer build checks a virtual call the first time with descriptors of its own: let the
    // server end one session while it still has some. The ping is read in the same wake-up as the
    // hang-up or a later one.
    close(rawClient());
    int first = rawClient();
    audio::WireWriter ping(audio::Op::Ping, 2);
    ASSERT_EQ(rawRequest(first, ping), audio::kStatusOK);

    std::vector<int> clients;
    bool turnedAway = false;
    // The connections stay open in clients, so the server gets no descriptor back during the loop
    // and must run out of its 64 before the hundredth.
    for (int i = 0; i < 100 && !turnedAway; ++i) {
        int fd = rawConnection();
        // Connecting can succeed even when the server has no descriptor left, because the kernel
        // queues the connection before it is accepted. The refusal therefore shows only in the
        // steps below.
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        // Turned away: closed before the greeting arrives, or instead of an answer to it.
        if (audio::sendFrame(fd, hello().finish()) != audio::SendStatus::Sent) {
            turnedAway = true;
            break;
        }
        pollfd p {fd, POLLIN, 0};
        // A hang-up makes the socket readable just as an answer does, so this fails only if the
        // server does neither.
        ASSERT_EQ(poll(&p, 1, 5000), 1) << "connection " << i << " left waiting";
        audio::ReceivedFrame f;
        turnedAway = audio::receiveFrame(fd, f, false) != audio::ReceiveStatus::Message;
    }
    EXPECT_TRUE(turnedAway) << "a hundred connections on 64 descriptors";
    audio::WireWriter again(audio::Op::Ping, 3);
    EXPECT_EQ(rawRequest(first, again), audio::kStatusOK) << "the connections it holds are served";
    for (int fd : clients) close(fd);
    close(first);
    EXPECT_NE(deviceForUID(kMicUID), 0u) << "and new ones once descriptors are free";
}

TEST_F(AudioServerSessionTest, AClientThatNeverReadsIsDroppedWithoutStallingOthers) {
    int deaf = rawClient();
    audio::WireWriter subscribe(audio::Op::AddPropertyListener, 2);
    // Wildcards for selector, scope and element subscribe the client to every property of the
    // system object.
    subscribe.putAddress({kAudioObjectSystemObject, kAudioObjectPropertySelectorWildcard,
                          kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard});
    ASSERT_EQ(rawRequest(deaf, subscribe), audio::kStatusOK);

    // Each unplug and replug notifies every listener of the device list; the deaf client reads
    // none of it. The calls of this process must keep being answered promptly.
    auto unplug = globalAddress(kVeskAudioServerPropertyUnplugDevice);
    auto replug = globalAddress(kVeskAudioServerPropertyReplugDevice);
    CFStringRef uid = CFStringCreateWithCString(kCFAllocatorDefault, kHeadsetUID, kCFStringEncodingUTF8);
    auto slowest = Clock::duration::zero();
    bool dropped = false;
    // Even rounds unplug and odd ones replug, so each call really changes the device list. The
    // bound makes the test fail instead of looping forever if the client is never dropped.
    for (int i = 0; i < 2000 && !dropped; ++i) {
        auto t0 = Clock::now();
        ASSERT_EQ(AudioObjectSetPropertyData(kAudioObjectSystemObject, i % 2 ? &replug : &unplug, 0, nullptr, sizeof(uid),
                                             &uid),
                  noErr);
        slowest = std::max(slowest, Clock::now() - t0);
        // No events are requested: poll reports POLLHUP regardless, and nothing is read, so the
        // notifications keep piling up. The zero time-out makes this a mere look.
        pollfd p {deaf, 0, 0};
        poll(&p, 1, 0);
        dropped = (p.revents & POLLHUP) != 0;
    }
    CFRelease(uid);
    EXPECT_TRUE(dropped) << "the server still holds the deaf client";
    EXPECT_LT(slowest, std::chrono::milliseconds(1000));
    EXPECT_TRUE(server->running());
    close(deaf);
}

TEST_F(AudioServerSessionTest, ClientGetsErrorsWithinItsTimeoutAndWorksAgainAfterTheServerRestarts) {
    const AudioObjectID mic = deviceForUID(kMicUID);
    ASSERT_NE(mic, 0u);
    std::atomic<int> calls {0};
    // The IOProc is a plain function pointer, so the lambda captures nothing and reaches the
    // counter through the client data. The counter is a local and must outlive the IOProc, which
    // is destroyed at the end of the test.
    auto count = [](AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*, void* c) -> OSStatus {
        static_cast<std::atomic<int>*>(c)->fetch_add(1);
        return noErr;
    };
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcID(mic, count, &calls, &proc), noErr);
    ASSERT_EQ(AudioDeviceStart(mic, proc), noErr);
    ASSERT_TRUE(eventually([&] { return calls.load() > 10; }));

    // A server that hangs: the call gives up at its time-out.
    server->signal(SIGSTOP);
    auto t0 = Clock::now();
    EXPECT_EQ(deviceForUID(kMicUID), 0u);
    auto waited = Clock::now() - t0;
    // kShortTimeout sets 1500 ms; a return well before that would mean the call failed for another
    // reason.
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    server->signal(SIGCONT);

    // A server that dies: errors at once, not after a hang.
    server->signal(SIGKILL);
    server->wait(std::chrono::seconds(10));
    server.reset();
    // The clock restarts after the dead server has been reaped. Staying under 1500 ms shows that
    // the error did not come from the time-out.
    t0 = Clock::now();
    auto devices = globalAddress(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size),
              kAudioHardwareNotRunningError);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));

    startServer();
    EXPECT_EQ(deviceForUID(kMicUID), mic) << "the next call connects again";
    // Counted from after the restart. The test does not call AudioDeviceStart again, so the new
    // callbacks show that the client library itself restarted the stream on the new server.
    int before = calls.load();
    EXPECT_TRUE(eventually([&] { return calls.load() > before + 10; })) << "the started IOProc runs again";
    EXPECT_EQ(AudioDeviceStop(mic, proc), noErr);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), noErr);
}

}  // namespace
}  // namespace vesk::test

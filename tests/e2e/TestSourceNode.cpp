// A microphone for the PipeWire tests: a source node NODE-NAME whose sound is what players play
// into the sink node NODE-NAME-feed (pw-play --target NODE-NAME-feed), handed on in the same graph
// cycle. It is a loopback, as pw-loopback makes one, with one difference that matters here: the
// source side takes every buffer the sink side queued and plays the newest. pw-loopback of
// PipeWire before 0.3.72 takes one per cycle, so each cycle its source side misses (an xrun) leaves
// one more behind, and once the sink side has none left the source stops for good. The nodes live
// as long as this process (SIGTERM or SIGINT end it, as does the daemon going away), as a device
// does while it is plugged in.
//
// usage: vesk_test_source NODE-NAME DESCRIPTION CHANNELS   (1: MONO, 2: FL FR)
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

namespace {

struct Loopback {
    pw_main_loop* loop = nullptr;
    pw_stream* capture = nullptr;   // the sink side, fed by players
    pw_stream* playback = nullptr;  // the source side, read by recorders
    spa_hook captureListener {}, playbackListener {};
    uint32_t channels = 1;
    int status = 0;
};

void quit(void* data, int)
{
    pw_main_loop_quit(static_cast<Loopback*>(data)->loop);
}

// Real-time: runs when the sink side got its cycle's buffer, and runs the source side at once.
void captured(void* data)
{
    pw_stream_trigger_process(static_cast<Loopback*>(data)->playback);
}

// Real-time: the newest buffer the sink side holds goes out of the source; older ones go back.
void play(void* data)
{
    auto* self = static_cast<Loopback*>(data);
    pw_buffer* in = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(self->capture)) {
        if (in != nullptr) pw_stream_queue_buffer(self->capture, in);
        in = next;
    }
    pw_buffer* out = pw_stream_dequeue_buffer(self->playback);
    if (out != nullptr) {
        spa_data& d = out->buffer->datas[0];
        const uint32_t stride = self->channels * sizeof(float);
        uint32_t size = 0;
        if (d.data != nullptr) {
            if (in != nullptr && in->buffer->datas[0].data != nullptr) {
                const spa_data& s = in->buffer->datas[0];
                const uint32_t offset = std::min(s.chunk->offset, s.maxsize);
                size = std::min({s.chunk->size, s.maxsize - offset, d.maxsize});
                size -= size % stride;
                std::memcpy(d.data, static_cast<const char*>(s.data) + offset, size);
            } else {
                // Nothing fed this cycle: silence for the whole quantum, as a muted microphone gives.
                size = std::min<uint32_t>(d.maxsize / stride, out->requested != 0 ? uint32_t(out->requested) : 1024) *
                       stride;
                std::memset(d.data, 0, size);
            }
        }
        d.chunk->offset = 0;
        d.chunk->stride = int32_t(stride);
        d.chunk->size = size;
        pw_stream_queue_buffer(self->playback, out);
    }
    if (in != nullptr) pw_stream_queue_buffer(self->capture, in);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[3], "1") != 0 && std::strcmp(argv[3], "2") != 0)) {
        std::fprintf(stderr, "usage: vesk_test_source NODE-NAME DESCRIPTION CHANNELS (1 or 2)\n");
        return 2;
    }
    pw_init(&argc, &argv);
    Loopback self;
    self.channels = std::strcmp(argv[3], "1") == 0 ? 1 : 2;
    self.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(self.loop);
    pw_loop_add_signal(loop, SIGTERM, quit, &self);
    pw_loop_add_signal(loop, SIGINT, quit, &self);
    // As PipeWire's own tools do: its real-time module runs the data thread at real-time priority,
    // as a sound card's driver runs, so a busy machine does not make the source late.
    pw_context* context = pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_core* core = context != nullptr ? pw_context_connect(context, nullptr, 0) : nullptr;
    if (core == nullptr) {
        std::fprintf(stderr, "cannot connect to PipeWire: %s\n", std::strerror(errno));
        return 1;
    }
    static const pw_core_events coreEvents = [] {
        pw_core_events e {};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = [](void* data, uint32_t id, int, int res, const char* message) {
            if (id != PW_ID_CORE) return;
            auto* self = static_cast<Loopback*>(data);
            std::fprintf(stderr, "PipeWire: %s (%s)\n", message, spa_strerror(res));
            self->status = 1;
            pw_main_loop_quit(self->loop);
        };
        return e;
    }();
    spa_hook coreListener {};
    pw_core_add_listener(core, &coreListener, &coreEvents, &self);

    // Both sides in one group, so one driver runs them together.
    const std::string group = "vesk-test-source-" + std::to_string(getpid());
    const std::string feed = std::string(argv[1]) + "-feed";
    self.capture = pw_stream_new(core, feed.c_str(),
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Sink",
                                                   PW_KEY_NODE_NAME, feed.c_str(), PW_KEY_NODE_GROUP, group.c_str(),
                                                   PW_KEY_NODE_VIRTUAL, "true", nullptr));
    self.playback = pw_stream_new(core, argv[1],
                                  pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source",
                                                    PW_KEY_NODE_NAME, argv[1], PW_KEY_NODE_DESCRIPTION, argv[2],
                                                    PW_KEY_NODE_GROUP, group.c_str(), PW_KEY_NODE_VIRTUAL, "true",
                                                    nullptr));
    if (self.capture == nullptr || self.playback == nullptr) {
        std::fprintf(stderr, "cannot make the streams: %s\n", std::strerror(errno));
        return 1;
    }
    static const pw_stream_events captureEvents = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = captured;
        return e;
    }();
    static const pw_stream_events playbackEvents = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.process = play;
        return e;
    }();
    pw_stream_add_listener(self.capture, &self.captureListener, &captureEvents, &self);
    pw_stream_add_listener(self.playback, &self.playbackListener, &playbackEvents, &self);

    // Interleaved float at the graph's rate (no rate given), on both sides.
    spa_audio_info_raw info {};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.channels = self.channels;
    if (self.channels == 1) {
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    } else {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
    }
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // The source side first, so it is there when the sink side first runs it.
    const auto flags = PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS;
    int res = pw_stream_connect(self.playback, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                pw_stream_flags(flags | PW_STREAM_FLAG_TRIGGER), params, 1);
    if (res >= 0) res = pw_stream_connect(self.capture, PW_DIRECTION_INPUT, PW_ID_ANY, pw_stream_flags(flags), params, 1);
    if (res < 0) {
        std::fprintf(stderr, "cannot connect the streams: %s\n", spa_strerror(res));
        return 1;
    }
    pw_main_loop_run(self.loop);

    pw_stream_destroy(self.capture);
    pw_stream_destroy(self.playback);
    spa_hook_remove(&coreListener);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_main_loop_destroy(self.loop);
    pw_deinit();
    return self.status;
}

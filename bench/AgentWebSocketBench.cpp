// Interface WebSocket figures, side by side in one run:
//  - round trip of one request over the interface WebSocket (trivial handler on the server's
//    queue), p50 and p99, against a raw Beast echo server on the same machine: ratio of both;
//  - the highest sustained request rate, requests kept 64 deep in flight.
#include "AgentWebSocketServer.h"
#include "JSONValue.h"
#include "Log.h"

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using vesk::agent::AgentWebSocketServer;
using vesk::agent::JSONValue;

// Given to the server and repeated in the client's hello, so both must use this one constant.
const std::string token = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const std::string requestText =
    R"({"op":"set","path":"/profiles/p0/Gate/threshold","value":-40,"target":"apo","requestId":1})";
// Sets the burst size, the item count and the printed figure together, so they cannot drift apart.
constexpr int window = 64;

// The agent's server with a handler that only acknowledges.
class AgentSide {
public:
    AgentSide() {
        // Copies the request's id into the reply, so requestText gets requestId 1 back; a request
        // without one gets a default JSONValue. No store is touched, which leaves mostly transport
        // and JSON work to measure.
        auto handler = [](const JSONValue& request) {
            return std::vector<JSONValue>{JSONValue(JSONValue::Object{
                {"op", "setAck"}, {"ok", true}, {"requestId", request.valueAtPath("requestId").value_or(JSONValue())}})};
        };
        server_ = std::make_unique<AgentWebSocketServer>(handler, token);
        std::promise<std::uint16_t> ready;
        // The constructor waits for the port before it returns, so the promise captured by
        // reference outlives its use and a client can connect at once. A failed start ends the
        // whole run, as there would be nothing to compare.
        if (!server_->start(0, [&](std::uint16_t p) { ready.set_value(p); })) std::abort();
        port = ready.get_future().get();
    }
    std::uint16_t port = 0;

private:
    std::unique_ptr<AgentWebSocketServer> server_;
};

// The least a Beast server can do per message: read it and write it back, on one I/O thread.
class EchoSide {
public:
    EchoSide() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        // Binding to port 0 lets the system pick a free port, so the real number has to be read
        // back from the acceptor.
        port = acceptor_.local_endpoint().port();
        // Must come before the thread starts: run returns at once when the context has no pending
        // work, and no client would then be accepted.
        acceptNext();
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping makes run return, and the join makes sure no handler still uses the members when
    // they are destroyed.
    ~EchoSide() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port = 0;

private:
    // Owned only by its pending handlers, each of which holds a shared pointer. When a step fails
    // no new one is queued, so the last handler goes and the session with it.
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
        void start() {
            ws.async_accept([self = shared_from_this()](ErrorCode ec) {
                if (!ec) self->read();
            });
        }
        void read() {
            ws.async_read(buffer, [self = shared_from_this()](ErrorCode ec, std::size_t) {
                if (ec) return;
                // Answers with the frame type it received, text for text and binary for binary.
                self->ws.text(self->ws.got_text());
                self->ws.async_write(self->buffer.data(), [self](ErrorCode writeError, std::size_t) {
                    if (writeError) return;
                    // The write sends straight from this buffer, so it is emptied only once the
                    // write is done. The next read starts after that, which keeps one message at a
                    // time per session and stops old bytes from being echoed again.
                    self->buffer.consume(self->buffer.size());
                    self->read();
                });
            });
        }
        websocket::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
    };

    void acceptNext() {
        acceptor_.async_accept([this](ErrorCode ec, tcp::socket socket) {
            if (ec) return;
            // Turns off Nagle's algorithm, which could hold back small replies and distort the
            // round trip.
            socket.set_option(tcp::no_delay(true));
            std::make_shared<Session>(std::move(socket))->start();
            // Each accept queues the next one; without this only the first client would ever be
            // served.
            acceptNext();
        });
    }

    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// A blocking client: its calls are synchronous, so its io_context is never run, and a network or
// protocol error throws.
class Client {
public:
    Client(std::uint16_t port, bool hello) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.handshake("127.0.0.1", "/");
        ws_.text(true);
        if (hello) {
            ws_.write(asio::buffer(R"({"op":"hello","token":")" + token + R"("})"));
            // Takes the answer to the hello off the stream, so that later reads line up with the
            // requests.
            readOne();
        }
    }
    void write(const std::string& text) { ws_.write(asio::buffer(text)); }
    void readOne() {
        ws_.read(buffer_);
        // read appends to the buffer, so it is emptied each time; the content of a reply is not
        // checked.
        buffer_.consume(buffer_.size());
    }
    double roundTripMicros() {
        const auto start = std::chrono::steady_clock::now();
        write(requestText);
        readOne();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

AgentSide& agent() {
    // Started on first use and kept until the program exits, so the benchmarks and the final
    // figures share one server.
    static AgentSide side;
    return side;
}
EchoSide& echo() {
    static EchoSide side;
    return side;
}

// Takes a copy, so the caller's samples keep their order, and needs at least one. The index is
// rounded down: for 20,000 samples, p50 reads index 9999 and p99 index 19799.
double percentile(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

void roundTrip(benchmark::State& state, std::uint16_t port, bool hello) {
    Client client(port, hello);
    std::vector<double> samples;
    // Room for 65,536 samples up front, so that the vector rarely has to grow inside the timed
    // loop.
    samples.reserve(1 << 16);
    for (auto _ : state) samples.push_back(client.roundTripMicros());
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
}

void WebSocketRoundTripAgent(benchmark::State& state) { roundTrip(state, agent().port, true); }
void WebSocketRoundTripEcho(benchmark::State& state) { roundTrip(state, echo().port, false); }

// Requests kept `window` deep in flight: the rate the server sustains.
void pipelined(benchmark::State& state, std::uint16_t port, bool hello) {
    Client client(port, hello);
    for (auto _ : state) {
        // One iteration is a burst of 64 writes followed by 64 reads, so nothing is left over for
        // the next. The reported time covers the whole burst, while 1,000 iterations count as
        // 64,000 items.
        for (int i = 0; i < window; ++i) client.write(requestText);
        for (int i = 0; i < window; ++i) client.readOne();
    }
    state.SetItemsProcessed(state.iterations() * window);
}

void WebSocketPipelinedAgent(benchmark::State& state) { pipelined(state, agent().port, true); }
void WebSocketPipelinedEcho(benchmark::State& state) { pipelined(state, echo().port, false); }

// Wall-clock time is used because the client mostly sleeps on its socket; its CPU time would leave
// out the wait for the server.
BENCHMARK(WebSocketRoundTripAgent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(WebSocketRoundTripEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(WebSocketPipelinedAgent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(WebSocketPipelinedEcho)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints the usual table, then the figures: round trips measured in alternating rounds, so a busy
// machine slows both sides alike, and the sustained rate from the pipelined runs.
class FigureReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // Only the pipelined benchmarks set an item count, so the round-trip runs have no such
            // counter and are passed over.
            if (auto rate = run.counters.find("items_per_second"); rate != run.counters.end()) {
                rates_[run.run_name.function_name] = rate->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Runs its own measurement, even if a filter left out the round-trip benchmarks; the rate
        // line below needs both pipelined runs.
        printInterleavedRoundTrips();
        const auto ours = rates_.find("WebSocketPipelinedAgent");
        const auto theirs = rates_.find("WebSocketPipelinedEcho");
        if (ours != rates_.end() && theirs != rates_.end() && theirs->second > 0) {
            std::printf("websocket: sustained rate (%d in flight): %.0f requests/s through the router queue vs "
                        "%.0f echoes/s: ratio %.2f\n",
                        window, ours->second, theirs->second, ours->second / theirs->second);
        }
    }

private:
    static void printInterleavedRoundTrips() {
        // Setting the variable to any value is enough. It cuts the samples per side from 40 x 500
        // = 20,000 to 3 x 50 = 150.
        const bool quick = std::getenv("VESK_BENCH_QUICK") != nullptr;
        const int rounds = quick ? 3 : 40;
        const int perRound = quick ? 50 : 500;
        // Both connections are opened before the first round, so no handshake is timed.
        Client ours(agent().port, true);
        Client theirs(echo().port, false);
        std::vector<double> a, b;
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < perRound; ++i) a.push_back(ours.roundTripMicros());
            for (int i = 0; i < perRound; ++i) b.push_back(theirs.roundTripMicros());
        }
        const double a50 = percentile(a, 0.50), a99 = percentile(a, 0.99);
        const double b50 = percentile(b, 0.50), b99 = percentile(b, 0.99);
        std::printf("websocket: round trip over %zu requests each, alternating: agent p50 %.1f us p99 %.1f us; "
                    "raw Beast echo p50 %.1f us p99 %.1f us; ratio p50 %.2f, p99 %.2f\n",
                    a.size(), a50, a99, b50, b99, a50 / b50, a99 / b99);
    }

    std::map<std::string, double> rates_;
};

// The server's log lines stay out of the user's log while measuring.
class DiscardingSink final : public vesk::agent::SystemLogSink {
public:
    void write(Type, std::string_view) override {}
};

}  // namespace

int main(int argc, char** argv) {
    // Logging is silenced first, as the agent's server starts only when a benchmark asks for it.
    vesk::agent::Log::setSystemLogSink(std::make_shared<DiscardingSink>());
    vesk::agent::Log::setFileLoggingEnabled(false);
    benchmark::Initialize(&argc, argv);
    FigureReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

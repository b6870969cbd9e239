/*
 * Gives the tests blocking calls on top of Beast's asynchronous WebSocket stream. Handshake and
 * reads go through Impl::run, which turns the io_context on the calling thread until the operation
 * ends or its time is up. A timeout closes the socket, so the client can't be used after it.
 */
#include "AgentWebSocketTestSupport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vesk::agent::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
    Impl() : ws(io) {}

    // Runs one asynchronous operation to its end or the timeout (then the socket is closed).
    template <class Start>
    boost::system::error_code run(Start start, std::chrono::milliseconds timeout, bool* timedOut = nullptr) {
        std::optional<boost::system::error_code> result;
        // The handler takes further arguments too, as a read also reports its byte count.
        start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
        // A context that ran out of work stays stopped, and the next run would return at once
        // without this.
        io.restart();
        io.run_for(timeout);
        if (result) return *result;
        if (timedOut) *timedOut = true;
        boost::system::error_code ignored;
        ws.next_layer().close(ignored);
        io.restart();
        // Closing cancels the operation, but its handler still has to run here: it writes to
        // result, and the read buffer belongs to the caller, so both must outlive it.
        io.run();
        return asio::error::timed_out;
    }

    void send(const std::string& bytes, bool binary) {
        ws.binary(binary);
        boost::system::error_code ec;
        // Errors are dropped; a test notices a broken connection at its next read.
        ws.write(asio::buffer(bytes), ec);
    }

    // Declared before ws, so it is built first and destroyed last.
    asio::io_context io;
    websocket::stream<tcp::socket> ws;
    bool ok = false;
};

WsClient::WsClient(std::uint16_t port, std::optional<std::string> origin, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    boost::system::error_code ec;
    impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return;
    if (origin) {
        // Must be set before the handshake, which sends the request that carries the header.
        impl_->ws.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& request) { request.set(beast::http::field::origin, *origin); }));
    }
    impl_->ok = !impl_->run([&](auto handler) { impl_->ws.async_handshake("127.0.0.1", "/", handler); }, timeout);
}

WsClient::~WsClient() = default;

bool WsClient::ok() const { return impl_->ok; }

void WsClient::sendText(const std::string& text) { impl_->send(text, false); }

void WsClient::sendBinary(const std::string& bytes) { impl_->send(bytes, true); }

std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    if (!impl_->ok) return std::nullopt;
    beast::flat_buffer buffer;
    if (impl_->run([&](auto handler) { impl_->ws.async_read(buffer, handler); }, timeout)) {
        impl_->ok = false;
        return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
}

bool WsClient::closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Counted from one fixed deadline, so a steady flow of messages can't prolong the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return false;
        beast::flat_buffer buffer;
        bool timedOut = false;
        const auto error = impl_->run([&](auto handler) { impl_->ws.async_read(buffer, handler); }, left, &timedOut);
        if (error) {
            impl_->ok = false;
            // Any read error but the timeout counts as closed by the server.
            return !timedOut;
        }
    }
}

}  // namespace vesk::agent::testing

// The fixed preferred port: taken by someone else, the server reports another one.
#include "AgentWebSocketTestSupport.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

namespace vesk::agent::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(AgentWebSocketDefaultPortTest, ThePreferredPortTakenGivesAnotherOne) {
    asio::io_context io;
    tcp::acceptor squatter(io);
    boost::system::error_code ec;
    const tcp::endpoint preferred(asio::ip::address_v4::loopback(), AgentWebSocketServer::defaultPort);
    squatter.open(preferred.protocol(), ec);
    // As the server does: connections of earlier tests in TIME_WAIT on the port must not keep the
    // squatter out while the server, which reuses the address, gets in.
    squatter.set_option(tcp::acceptor::reuse_address(true), ec);
    squatter.bind(preferred, ec);
    if (!ec) squatter.listen(4, ec);  // when this fails another program holds the port already

    ServerHarness harness({}, AgentWebSocketServer::defaultPort);
    ASSERT_TRUE(harness.started);
    EXPECT_NE(harness.port, AgentWebSocketServer::defaultPort);
    EXPECT_TRUE(harness.admittedClient());
}

}  // namespace
}  // namespace vesk::agent::testing

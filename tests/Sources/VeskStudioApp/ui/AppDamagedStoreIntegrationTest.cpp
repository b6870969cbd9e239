// VeskStudio started headless on a store another program has tampered with: a named pipe in place
// of its state file and its profiles folder a link to an unrelated folder of the user's. It starts,
// the interface logs in and sees profiles, a change is saved, it quits on SIGTERM, and nothing
// outside the store is touched.
#include "EndpointDiscovery.h"
#include "HeadlessAppTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::agent::JSONValue;
using vesk::test::readUntil;
using vesk::test::text;

TEST(AppDamagedStoreIntegration, APipeAndALinkInTheStoreNeitherHangTheApplicationNorCostOtherFiles) {
    vesk::test::TempDir home("vesk-app-damaged");
    const fs::path dir = home.path();
    vesk::test::usePrivateHome(dir);
    setenv("VESK_AUDIO_SERVER_DIR", (dir / "srv").c_str(), 1);
    unsetenv("VESK_ENGINE_SOCK");
    unsetenv("VESK_PLUGIN_ROOT");

    const fs::path store = dir / "data" / "VeskStudio" / "TarselK4" / "local-default";
    const fs::path outside = dir / "home" / "Documents";
    fs::create_directories(outside / "photos");
    std::ofstream(outside / "notes.txt") << "my notes";
    std::ofstream(outside / "photos" / "cat.jpg") << "JPEG";
    fs::create_directories(store);
    ASSERT_EQ(::mkfifo((store / "state.json").c_str(), 0600), 0);
    fs::create_directory_symlink(outside, store / "profiles");

    auto server = vesk::test::startSimulatedMicrophoneServer(dir, "SimUSB:App:0", VESK_TEST_PLUGIN_FOLDER);
    ASSERT_TRUE(server.waitForOutput("serving", 30s)) << server.output();
    vesk::test::ChildProcess app(vesk::test::binaryDir() / "bin" / "VeskStudio", {"--headless"}, dir / "app.log");
    ASSERT_TRUE(app.waitForOutput("VeskStudio interface: ", 60s)) << "start hangs: " << app.output();
    const auto endpoint = vesk::agent::EndpointDiscovery::read(dir / "data" / "VeskStudio" / "agent-endpoint.json");
    ASSERT_TRUE(endpoint);

    vesk::agent::testing::WsClient ui(endpoint->wsPort());
    const auto active = vesk::test::logInAndSync(ui, endpoint->token());
    ASSERT_TRUE(active) << "the interface logs in and sees the device's profiles";
    const std::string profile = *active;
    const auto ack = vesk::test::setAndAck(ui, "/profiles/" + profile + "/limiter/output_trim_db", JSONValue(-7));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->valueAtPath("ok"), JSONValue(true));

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << "quit hangs: " << app.output();

    // Outside the store nothing changed; the pipe and the link were set aside, not deleted; the
    // change is in the store's own files.
    std::string notes;
    std::ifstream notesFile(outside / "notes.txt");
    std::getline(notesFile, notes);
    EXPECT_EQ(notes, "my notes");
    EXPECT_TRUE(fs::exists(outside / "photos" / "cat.jpg"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 2);
    int pipes = 0;
    int links = 0;
    for (const auto& entry : fs::directory_iterator(store)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("state.json.unreadable-")) pipes += entry.is_fifo();
        if (name.starts_with("profiles.unreadable-")) links += entry.is_symlink();
    }
    EXPECT_EQ(pipes, 1);
    EXPECT_EQ(links, 1);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(store / "state.json")));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(store / "profiles")));
    std::ifstream record(store / "profiles" / (profile + ".veskProfile") / "profile.json");
    std::stringstream saved;
    saved << record.rdbuf();
    const auto value = JSONValue::parse(saved.str());
    ASSERT_TRUE(value) << saved.str();
    EXPECT_EQ(value->valueAtPath("limiter/output_trim_db"), JSONValue(-7));
    if (::testing::Test::HasFailure()) {
        std::ifstream in(dir / "state" / "VeskStudio" / "log" / "vesk.log");
        std::cout << "---- vesk.log\n" << in.rdbuf() << "\n";
    }
}

/*
 * Builds a folder tree on disk and a StaticHTTPServer over it, so that tests can request paths and
 * compare the answers with known file contents. The constructor writes the regular files first,
 * then the links and the pipe. makeServer maps ui, shell and noindex, with shell as the default,
 * and adds the mictest alias without a key. The server reads below dir, so the tree must stay
 * alive while files are requested.
 */
#pragma once
// A served tree for the HTTP server's tests: two mounts and a page-less one, an alias folder of
// microphone-test takes, a folder outside them all, and links in and out.
#include "StaticHTTPServer.h"
#include "TestPaths.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <string>
#include <sys/stat.h>

namespace vesk::test {

struct ServedTree {
    TempDir dir {"vesk-http"};

    // The temporary stream closes the file at the end of its statement, so the bytes are on disk
    // when this returns. Tests also call it to add takes of their own.
    static void write(const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }

    ServedTree() {
        const auto root = dir.path();
        write(root / "ui/index.html", "<ui page>");
        write(root / "ui/app.js", "console.log(1);");
        // The length is given because the bytes include a zero, where a plain C string would end.
        write(root / "ui/Logo.PNG", std::string("\x89PNG\r\n\x1a\n\0\1", 10));
        write(root / "ui/README", "plain");
        write(root / "ui/a..b.txt", "two dots");
        write(root / "ui/a b.txt", "space");
        write(root / "ui/sub/index.html", "<sub page, never served>");
        write(root / "shell/index.html", "<shell page>");
        write(root / "shell/style.css", "body{}");
        std::filesystem::create_directories(root / "noindex");
        write(root / "outside/secret.txt", "secret");
        write(root / "mictest/take1/before.wav", "RIFF....WAVE");
        write(root / "mictest/a..b.wav", "dots allowed here");
        std::filesystem::create_symlink(root / "outside/secret.txt", root / "ui/link-out.txt");
        std::filesystem::create_symlink(root / "ui/app.js", root / "ui/link-in.js");
        std::filesystem::create_symlink(root / "outside", root / "ui/dir-out");
        std::filesystem::create_symlink(root / "outside/secret.txt", root / "mictest/link-out.wav");
        // The index page exists by name but leads outside its mount, so noindex has no page to
        // fall back on and answers 404.
        std::filesystem::create_symlink(root / "outside/secret.txt", root / "noindex/index.html");
        ::mkfifo((root / "ui/pipe.js").c_str(), 0600);
    }

    std::unique_ptr<agent::StaticHTTPServer> makeServer(agent::StaticHTTPServer::Options options = {}) const {
        const auto root = dir.path();
        return std::make_unique<agent::StaticHTTPServer>(
            std::vector<agent::StaticHTTPServer::Mount> {{"ui", root / "ui"}, {"shell", root / "shell"}, {"noindex", root / "noindex"}},
            "shell", std::vector<agent::StaticHTTPServer::Alias> {{"/mictest/", root / "mictest/"}}, options);
    }
};

}  // namespace vesk::test

// The HTTP server's answers without a socket: every path form against a served tree, and the
// exact response bytes for request heads.
#include "StaticHTTPServerTestSupport.h"

#include <gtest/gtest.h>

namespace vesk::test {
namespace {

using agent::StaticHTTPServer;
using Response = StaticHTTPServer::Response;

// The expected bodies repeat what ServedTree writes to disk, so a changed file there has to be
// changed here too. This page is also the answer for a path below /ui that names no regular file,
// so a 200 with this body can mean that the file was not found.
const Response kUiPage {"200 OK", "text/html; charset=utf-8", "<ui page>"};
const Response kShellPage {"200 OK", "text/html; charset=utf-8", "<shell page>"};
const Response kForbidden {"403 Forbidden", "text/plain", "forbidden"};
const Response kNotFound {"404 Not Found", "text/plain", "not found"};
const Response kScript {"200 OK", "application/javascript; charset=utf-8", "console.log(1);"};

// Sends each path through resolve on the three-mount server. The first segment picks the mount,
// and an unknown one falls to the default, so /nomount/any/thing.js gives the shell page. Three
// outcomes are kept apart: a missing file gives its mount's index page, a refused path gives 403,
// and 404 is left for the alias folder and for noindex, whose index page links outside.
TEST(StaticHTTPServerPathTest, ServesOnlyFilesInsideTheServedFolders) {
    ServedTree tree;
    const auto server = tree.makeServer();
    struct Case {
        const char* path;
        Response expected;
    };
    // Mounts and the alias treat dots and slashes differently. A mount refuses two dots anywhere,
    // so a..b.txt is 403 although it exists, while the alias refuses them as a whole piece and
    // serves a..b.wav. A mount drops extra slashes, so /ui//etc/passwd looks for etc/passwd below
    // ui, finds nothing and gives the page; the alias answers an empty piece with 403. Its prefix
    // ends in a slash, so /mictestX/ does not match and goes to the default mount.
    const Case cases[] = {
        // The default mount and the mounts' pages.
        {"/", kShellPage},
        {"", kShellPage},
        {"/shell", kShellPage},
        {"/shell/style.css", {"200 OK", "text/css; charset=utf-8", "body{}"}},
        {"/nomount/any/thing.js", kShellPage},
        {"/ui", kUiPage},
        {"/ui/", kUiPage},
        {"/ui/app.js", kScript},
        {"/ui/missing.js", kUiPage},
        {"/ui/sub", kUiPage},
        {"/ui/sub/", kUiPage},
        {"/ui/sub/nothing", kUiPage},
        // Types by extension.
        {"/ui/Logo.PNG", {"200 OK", "image/png", std::string("\x89PNG\r\n\x1a\n\0\1", 10)}},
        {"/ui/README", {"200 OK", "application/octet-stream", "plain"}},
        // Double and leading slashes stay below the folder.
        {"/ui//etc/passwd", kUiPage},
        {"/ui///app.js", kScript},
        {"/ui/.//app.js", kScript},
        {"//etc/passwd", kShellPage},
        {"/ui/%2Fetc%2Fpasswd", kForbidden},
        // Traversal, literal and encoded.
        {"/ui/../outside/secret.txt", kForbidden},
        {"/../outside/secret.txt", kForbidden},
        {"/ui/a..b.txt", kForbidden},
        {"/ui/%2e%2e/outside/secret.txt", kForbidden},
        {"/ui/%2E%2E%2Foutside%2Fsecret.txt", kForbidden},
        {"/ui/.%2e/outside/secret.txt", kForbidden},
        {"/ui/%252e%252e/x", kUiPage},  // decoded once: a file literally named "%2e%2e", missing
        // Escapes.
        {"/ui/a%20b.txt", {"200 OK", "application/octet-stream", "space"}},
        {"/ui/%61pp.js", kScript},
        {"/ui/%zz", kForbidden},
        {"/ui/%4", kForbidden},
        {"/ui/app.js%", kForbidden},
        {"/ui/app%00.js", kForbidden},
        // Links are followed only while they stay inside the folder; a pipe is not a file.
        {"/ui/link-in.js", kScript},
        {"/ui/link-out.txt", kForbidden},
        {"/ui/dir-out/secret.txt", kForbidden},
        {"/ui/pipe.js", kUiPage},
        {"/noindex/anything", kNotFound},
        {"/noindex", kNotFound},
        // The alias folder: decoded first, then every piece checked.
        {"/mictest/take1/before.wav", {"200 OK", "audio/wav", "RIFF....WAVE"}},
        {"/mictest/take1%2Fbefore.wav", {"200 OK", "audio/wav", "RIFF....WAVE"}},
        {"/mictest/a..b.wav", {"200 OK", "audio/wav", "dots allowed here"}},
        {"/mictest/take1/missing.wav", kNotFound},
        {"/mictest/take1", kNotFound},
        {"/mictest/take1/", kForbidden},
        {"/mictest/", kForbidden},
        {"/mictest//take1/before.wav", kForbidden},
        {"/mictest/./take1/before.wav", kForbidden},
        {"/mictest/../outside/secret.txt", kForbidden},
        {"/mictest/%2e%2e/outside/secret.txt", kForbidden},
        {"/mictest/take1%2f..%2f..%2foutside%2fsecret.txt", kForbidden},
        {"/mictest/%2E%2E%2F%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", kForbidden},
        {"/mictest/%zz.wav", kForbidden},
        {"/mictest/x%00.wav", kForbidden},
        {"/mictest/link-out.wav", kForbidden},
        {"/mictestX/take1/before.wav", kShellPage},
    };
    // The fields are compared one by one with the path as message, so a failure shows both the
    // path and the part of the answer that differs.
    for (const auto& c : cases) {
        const Response r = server->resolve(c.path);
        EXPECT_EQ(r.status, c.expected.status) << c.path;
        EXPECT_EQ(r.contentType, c.expected.contentType) << c.path;
        EXPECT_EQ(r.body, c.expected.body) << c.path;
    }
}

// The type comes from the name alone, so these files need not exist. What counts is the text after
// the last dot of the last path piece: archive.tar.gz is looked up as gz, and dir.js/file has no
// extension because its dot belongs to the folder. Both get the general binary type.
TEST(StaticHTTPServerPathTest, ContentTypesFollowTheLowerCasedExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.html", "text/html; charset=utf-8"},
        {"a.HTML", "text/html; charset=utf-8"},
        {"a.js", "application/javascript; charset=utf-8"},
        {"a.mjs", "application/javascript; charset=utf-8"},
        {"a.css", "text/css; charset=utf-8"},
        {"a.json", "application/json; charset=utf-8"},
        {"a.svg", "image/svg+xml"},
        {"a.png", "image/png"},
        {"a.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.webp", "image/webp"},
        {"a.woff2", "font/woff2"},
        {"a.woff", "font/woff"},
        {"a.wasm", "application/wasm"},
        {"take.wav", "audio/wav"},
        {"archive.tar.gz", "application/octet-stream"},
        {"Makefile", "application/octet-stream"},
        {"dir.js/file", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(StaticHTTPServer::contentType(name), type) << name;
}

// With the one-folder constructor there is no mount segment to strip: /app.js is ui/app.js itself.
// The fallback to the index page and the refusal of two dots hold as they do for mounts.
TEST(StaticHTTPServerPathTest, ASingleRootFolderServesEveryPath) {
    ServedTree tree;
    const StaticHTTPServer server(tree.dir.path() / "ui");
    EXPECT_EQ(server.resolve("/app.js"), kScript);
    EXPECT_EQ(server.resolve("/"), kUiPage);
    EXPECT_EQ(server.resolve("//etc/passwd"), kUiPage);
    EXPECT_EQ(server.resolve("/../outside/secret.txt"), kForbidden);
}

// No socket is opened on this port. It is handed to respond, which compares it with the port in
// the Host header, so the number here and in kHost must agree.
constexpr std::uint16_t kPort = 40123;
const std::string kHost = "Host: 127.0.0.1:40123";
// Content-Length is the body's byte count: "method not allowed" has 18.
const std::string k405 =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\nmethod not allowed";
// Kept without its body because a HEAD request gets these bytes alone, still with the length 9 of
// "forbidden". GET cases append the body.
const std::string k403Head =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
// The length 15 is that of kScript's body, so both change together.
const std::string kScriptHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/javascript; charset=utf-8\r\nContent-Length: 15\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n";

// An alias with a key serves only requests whose query carries it; the rest stays public.
TEST(StaticHTTPServerRequestTest, AKeyedAliasAnswersOnlyRequestsThatProveTheKey) {
    // makeServer gives its alias no key, so this test builds its own server with the key as the
    // alias's third field.
    ServedTree tree;
    const auto root = tree.dir.path();
    const StaticHTTPServer server({{"ui", root / "ui"}, {"shell", root / "shell"}}, "shell",
                                  {{"/mictest/", root / "mictest/", "4F1C-secret"}});
    // The Host header matches the port passed in, so a 403 from this helper comes from the alias
    // or its key and not from the host check.
    const auto get = [&](const std::string& target) {
        return server.respond("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:17000", 17000);
    };
    // Expected bytes come from the server's own serialize, so this test checks which response is
    // chosen; the literal bytes are checked in AnswersHeadsWithExactBytes.
    const std::string wav = StaticHTTPServer::serialize({"200 OK", "audio/wav", "RIFF....WAVE"}, true);
    const std::string forbidden = StaticHTTPServer::serialize({"403 Forbidden", "text/plain", "forbidden"}, true);
    // The key may stand anywhere in the query but must match exactly: one character less, one
    // more, another letter case or a longer parameter name all give 403. The missing file without
    // a key is also 403 rather than 404, so the answer does not tell whether a take exists.
    const std::pair<const char*, const std::string*> cases[] = {
        {"/mictest/take1/before.wav?key=4F1C-secret", &wav},
        {"/mictest/take1/before.wav?t=1&key=4F1C-secret", &wav},
        {"/mictest/take1/before.wav", &forbidden},
        {"/mictest/take1/before.wav?", &forbidden},
        {"/mictest/take1/before.wav?key=", &forbidden},
        {"/mictest/take1/before.wav?key=4F1C-secre", &forbidden},
        {"/mictest/take1/before.wav?key=4F1C-secretX", &forbidden},
        {"/mictest/take1/before.wav?key=4f1c-secret", &forbidden},
        {"/mictest/take1/before.wav?xkey=4F1C-secret", &forbidden},
        {"/mictest/missing.wav", &forbidden},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(get(target), *expected) << target;
    EXPECT_EQ(get("/ui/app.js"), StaticHTTPServer::serialize(kScript, true)) << "the interface's files stay public";
}

// Passes each head to respond without its closing blank line and compares the whole answer. An
// empty head and a lone GET carry no Host either, yet give 405, so the request line is judged
// before the host.
TEST(StaticHTTPServerRequestTest, AnswersHeadsWithExactBytes) {
    ServedTree tree;
    const auto server = tree.makeServer();
    struct Case {
        const char* what;
        std::string head;
        std::string expected;
    };
    // The query and fragment are cut off before the file is looked up. The Host value is matched
    // without regard to letter case or surrounding blanks, but it needs the right port, and a
    // second Host header gets 403 even when the first is valid.
    const Case cases[] = {
        {"GET with a query", "GET /ui/app.js?v=3#x HTTP/1.1\r\n" + kHost, kScriptHead + "console.log(1);"},
        {"HEAD: the length, no body", "HEAD /ui/app.js HTTP/1.1\r\n" + kHost, kScriptHead},
        {"version not read", "GET /ui/app.js SPDY/9\r\n" + kHost, kScriptHead + "console.log(1);"},
        {"blank lines before the request line", "\r\n\r\nGET /ui/app.js HTTP/1.1\r\n" + kHost,
         kScriptHead + "console.log(1);"},
        {"bare LF line ends", "GET  /ui/app.js  HTTP/1.1\n" + kHost + "\n", kScriptHead + "console.log(1);"},
        {"POST", "POST /ui/app.js HTTP/1.1\r\n" + kHost, k405},
        {"PUT", "PUT /ui/app.js HTTP/1.1\r\n" + kHost, k405},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n" + kHost, k405},
        {"lower-case get", "get /ui/app.js HTTP/1.1\r\n" + kHost, k405},
        {"method alone", "GET", k405},
        {"empty head", "", k405},
        {"localhost", "GET /ui/app.js HTTP/1.1\r\nhost:\tLocalHost:40123 ", kScriptHead + "console.log(1);"},
        {"rebound name", "GET /ui/app.js HTTP/1.1\r\nHost: attacker.example:40123", k403Head + "forbidden"},
        {"rebound name, HEAD", "HEAD /ui/app.js HTTP/1.1\r\nHost: attacker.example:40123", k403Head},
        {"no port", "GET /ui/app.js HTTP/1.1\r\nHost: 127.0.0.1", k403Head + "forbidden"},
        {"other port", "GET /ui/app.js HTTP/1.1\r\nHost: 127.0.0.1:80", k403Head + "forbidden"},
        {"no Host", "GET /ui/app.js HTTP/1.0", k403Head + "forbidden"},
        {"two Hosts", "GET /ui/app.js HTTP/1.1\r\n" + kHost + "\r\nHost: attacker.example:40123",
         k403Head + "forbidden"},
        {"traversal", "GET /ui/../outside/secret.txt HTTP/1.1\r\n" + kHost, k403Head + "forbidden"},
    };
    for (const auto& c : cases) EXPECT_EQ(server->respond(c.head, kPort), c.expected) << c.what;
}

}  // namespace
}  // namespace vesk::test

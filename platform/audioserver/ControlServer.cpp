/*
 * Runs a single-threaded epoll loop that turns socket traffic, posted work and timers into calls.
 * A connection must greet first and then has its requests passed to the handler; answers go into
 * queue, which tries the socket at once and keeps what does not fit for flush. Sessions, timers
 * and the doomed list have no lock and belong to the loop's thread, while posted_ and
 * stopRequested_ are shared under postMutex_. Closing takes two steps: closeSession only lists the
 * id, and the loop destroys the session once no caller still holds a reference to it.
 */
#include "audioserver/ControlServer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace vesk::audio {
namespace {

constexpr int kReadsPerWakeup = 64;  // one chatty client cannot starve the others

// A range test: an op numbered between these two reaches the handler without being listed here, so
// the order of the enumerators matters.
bool isRequestOp(std::uint32_t op) {
    return op >= static_cast<std::uint32_t>(Op::GetPropertyDataSize) && op <= static_cast<std::uint32_t>(Op::StopIO);
}

}  // namespace

ControlServer::ControlServer(int listenFd, Handler& handler, Limits limits)
    : listenFd_(listenFd), handler_(handler), limits_(limits) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Closes descriptors still waiting in outboxes too, since they are owned until sent. The handler
// gets no onSessionClosed from here, and listenFd_ is left open.
ControlServer::~ControlServer() {
    for (auto& [id, s] : sessions_) {
        for (auto& o : s->outbox)
            if (o.fd >= 0) close(o.fd);
        close(s->fd);
    }
    if (epollFd_ >= 0) close(epollFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
    if (spareFd_ >= 0) close(spareFd_);
}

void ControlServer::stop() {
    {
        std::lock_guard lock(postMutex_);
        stopRequested_ = true;
    }
    std::uint64_t one = 1;
    // The result can be ignored: a full eventfd counter refuses the write but is already readable,
    // so the loop wakes anyway.
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof(one));
}

void ControlServer::post(std::function<void()> work) {
    {
        std::lock_guard lock(postMutex_);
        posted_.push_back(std::move(work));
    }
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof(one));
}

void ControlServer::every(std::chrono::milliseconds interval, std::function<void()> work) {
    // A zero interval in a Timer means once, so a repeating one is raised to at least 1 ms.
    timers_.push_back({std::chrono::steady_clock::now() + interval, std::max(interval, std::chrono::milliseconds(1)),
                       std::move(work)});
}

void ControlServer::after(std::chrono::milliseconds delay, std::function<void()> work) {
    timers_.push_back({std::chrono::steady_clock::now() + delay, std::chrono::milliseconds(0), std::move(work)});
}

bool ControlServer::run() {
    if (epollFd_ < 0 || wakeFd_ < 0) return false;
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = listenFd_;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev) != 0) return false;
    ev.data.fd = wakeFd_;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return false;

    epoll_event events[64];
    while (!stopping_) {
        int n = epoll_wait(epollFd_, events, 64, nextTimeoutMs());
        if (n < 0 && errno != EINTR) return false;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listenFd_) {
                accept();
            } else if (fd == wakeFd_) {
                std::uint64_t v;
                [[maybe_unused]] ssize_t r = read(wakeFd_, &v, sizeof(v));
                runPosted();
            } else if (auto it = byFd_.find(fd); it != byFd_.end()) {
                auto sit = sessions_.find(it->second);
                if (sit == sessions_.end()) continue;
                Session& s = *sit->second;
                if ((events[i].events & EPOLLOUT) != 0) flush(s);
                if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readFrom(s);
            }
            // Done only after the event's handling has returned, because readFrom, flush and their
            // callees work with references into the session. Swapping the list out first lets
            // onSessionClosed doom further sessions without changing the vector being walked.
            for (SessionId id : std::exchange(doomed_, {})) destroySession(id);
        }
        runTimers();
        for (SessionId id : std::exchange(doomed_, {})) destroySession(id);
    }
    return true;
}

// Takes the whole batch under the lock and runs it after releasing it, so work may call post() or
// stop() without deadlocking; what it posts runs on a later wake-up. Work posted before stop()
// still runs, as stopping_ only ends the loop at its next test.
void ControlServer::runPosted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(postMutex_);
        work.swap(posted_);
        if (stopRequested_) stopping_ = true;
    }
    for (auto& w : work) w();
}

int ControlServer::nextTimeoutMs() {
    if (timers_.empty()) return -1;
    auto now = std::chrono::steady_clock::now();
    auto due = std::min_element(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return a.due < b.due; })->due;
    if (due <= now) return 0;
    // Rounded up, as the cast drops fractions: 2.3 ms left becomes 2 + 1 = 3. Without the 1, the
    // last 0.3 ms would be spent spinning on a timeout of 0.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) + 1;
}

void ControlServer::runTimers() {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->due > now) {
            ++it;
        } else if (it->interval.count() == 0) {
            due.push_back(std::move(it->work));
            it = timers_.erase(it);
        } else {
            // Counted from now, not from the old due time: after a stall a 10 ms timer fires once
            // rather than catching up on each missed interval.
            it->due = now + it->interval;
            due.push_back(it->work);
            ++it;
        }
    }
    for (auto& work : due) work();  // the work may add timers
}

// Loops until accept4 fails, so listenFd_ has to be non-blocking, or the event thread would hang
// here once the queue is empty.
void ControlServer::accept() {
    for (;;) {
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) && spareFd_ >= 0) {
            // Out of descriptors: a connection left waiting keeps the listening socket readable and
            // the loop spinning, so take it with the spare descriptor and close it at once.
            close(spareFd_);
            fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) close(fd);
            spareFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) return;
            continue;
        }
        if (fd < 0) return;
        PeerCredentials peer;
        if (!readPeerCredentials(fd, peer) || peer.uid != geteuid()) {
            close(fd);  // only this user's processes may talk to the server
            continue;
        }
        auto s = std::make_unique<Session>();
        s->id = nextId_++;
        s->fd = fd;
        s->peer = peer;
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close(fd);
            continue;
        }
        byFd_[fd] = s->id;
        sessions_[s->id] = std::move(s);
    }
}

void ControlServer::readFrom(Session& s) {
    for (int i = 0; i < kReadsPerWakeup && !s.closing; ++i) {
        ReceivedFrame frame;
        ReceiveStatus status = receiveFrame(s.fd, frame, false);
        if (status == ReceiveStatus::WouldBlock) return;
        if (status != ReceiveStatus::Message) {
            // Gone, or a framing violation: nothing after it can be trusted.
            closeSession(s.id);
            return;
        }
        handleFrame(s, frame);
        // A failed send or the handler may have doomed this session during the call; the object
        // still exists, but no more of its frames are to be handled.
        if (std::find(doomed_.begin(), doomed_.end(), s.id) != doomed_.end()) return;
    }
}

// A session's first frame must be a valid Hello; anything else is answered and the session closed.
// After that Ping is answered here, known requests go to the handler, and a second Hello is a bad
// request.
void ControlServer::handleFrame(Session& s, ReceivedFrame& frame) {
    const std::uint32_t op = frame.header.op;
    const std::uint32_t id = frame.header.requestId;
    if (!s.greeted) {
        WireReader r(frame.payload.data(), frame.payload.size());
        auto hello = r.get<HelloRequest>();
        HelloReply answer;
        answer.serverPid = getpid();
        answer.capabilities = kServerCapabilities & hello.capabilities;
        auto bytes = reinterpret_cast<const std::uint8_t*>(&answer);
        if (op != static_cast<std::uint32_t>(Op::Hello) || !r.ok() || hello.magic != kProtocolMagic) {
            reply(s.id, id, kStatusBadRequest);
            s.closing = true;
        } else if (hello.version != kProtocolVersion) {
            // A version mismatch still carries the HelloReply, unlike a malformed greeting, which
            // gets just a status.
            reply(s.id, id, kStatusBadRequest, bytes, sizeof(answer));
            s.closing = true;
        } else {
            s.greeted = true;
            reply(s.id, id, kStatusOK, bytes, sizeof(answer));
        }
        // An unsent answer keeps the session alive: closing stops further reads, and flush closes
        // it when the outbox runs empty.
        if (s.closing && s.outbox.empty()) closeSession(s.id);
        return;
    }
    if (op == static_cast<std::uint32_t>(Op::Ping)) {
        reply(s.id, id, kStatusOK);
    } else if (isRequestOp(op)) {
        handler_.onRequest(s.id, s.peer, frame);
    } else {
        reply(s.id, id, op == static_cast<std::uint32_t>(Op::Hello) ? kStatusBadRequest : kStatusUnknownOp);
    }
}

// Takes over fd on every path: closed here if the session is gone or the reply is too big,
// otherwise by queue or along with the outbox.
void ControlServer::reply(SessionId session, std::uint32_t requestId, std::int32_t status, const std::uint8_t* payload,
                          std::size_t size, int fd) {
    auto it = sessions_.find(session);
    if (it == sessions_.end()) {
        if (fd >= 0) close(fd);
        return;
    }
    WireWriter w(Op::Reply, requestId);
    w.put(status);
    if (size > 0) w.putBytes(payload, size);
    if (w.size() > kMaxMessageBytes) {
        if (fd >= 0) close(fd);
        WireWriter tooBig(Op::Reply, requestId);
        tooBig.put(std::int32_t {0x2173697A});  // '!siz'
        queue(*it->second, {tooBig.finish(), -1});
        return;
    }
    queue(*it->second, {w.finish(), fd});
}

void ControlServer::send(SessionId session, const std::vector<std::uint8_t>& frame) {
    auto it = sessions_.find(session);
    if (it != sessions_.end()) queue(*it->second, {frame, -1});
}

void ControlServer::queue(Session& s, Outgoing out) {
    if (std::find(doomed_.begin(), doomed_.end(), s.id) != doomed_.end()) {
        if (out.fd >= 0) close(out.fd);
        return;
    }
    // Direct sending is allowed only with an empty outbox; otherwise a new frame would overtake
    // the waiting ones.
    if (s.outbox.empty()) {
        SendStatus sent = sendFrame(s.fd, out.frame.data(), out.frame.size(), out.fd, true);
        if (sent == SendStatus::Sent) {
            // The message now holds its own reference to the open file, so this copy is no longer
            // needed.
            if (out.fd >= 0) close(out.fd);
            return;
        }
        if (sent != SendStatus::WouldBlock) {
            if (out.fd >= 0) close(out.fd);
            closeSession(s.id);
            return;
        }
    }
    s.outboxBytes += out.frame.size();
    s.outbox.push_back(std::move(out));
    // With the default limits the 513th waiting message, or the byte that takes the total past
    // 1,048,576, dooms the session.
    if (s.outbox.size() > limits_.outboxMessages || s.outboxBytes > limits_.outboxBytes) {
        // A client that does not read its socket must not hold the server up: drop it.
        closeSession(s.id);
        return;
    }
    updateInterest(s);
}

void ControlServer::flush(Session& s) {
    while (!s.outbox.empty()) {
        Outgoing& out = s.outbox.front();
        SendStatus sent = sendFrame(s.fd, out.frame.data(), out.frame.size(), out.fd, true);
        if (sent == SendStatus::WouldBlock) break;
        if (sent != SendStatus::Sent) {
            closeSession(s.id);
            return;
        }
        if (out.fd >= 0) close(out.fd);
        s.outboxBytes -= out.frame.size();
        s.outbox.pop_front();
    }
    if (s.outbox.empty() && s.closing) {
        closeSession(s.id);
        return;
    }
    updateInterest(s);
}

// EPOLLOUT is asked for only while something waits; an idle socket is normally writable and would
// wake the loop without end. wantWrite saves the system call when nothing changes.
void ControlServer::updateInterest(Session& s) {
    bool want = !s.outbox.empty();
    if (want == s.wantWrite) return;
    s.wantWrite = want;
    epoll_event ev {};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.fd = s.fd;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, s.fd, &ev);
}

void ControlServer::closeSession(SessionId session) {
    if (sessions_.count(session) != 0 && std::find(doomed_.begin(), doomed_.end(), session) == doomed_.end())
        doomed_.push_back(session);
}

void ControlServer::destroySession(SessionId id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    std::unique_ptr<Session> s = std::move(it->second);
    // Out of both maps before the handler hears of it, so a reply made from onSessionClosed finds
    // no session and just closes its descriptor.
    sessions_.erase(it);
    byFd_.erase(s->fd);
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, s->fd, nullptr);
    close(s->fd);
    for (auto& o : s->outbox)
        if (o.fd >= 0) close(o.fd);
    handler_.onSessionClosed(id);
}

std::vector<SessionId> ControlServer::sessions() const {
    std::vector<SessionId> ids;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
    return ids;
}

}  // namespace vesk::audio

// Served to the interface beside its pages. Two things the pages share:
//  - window.veskBridge: the desktop window's commands (minimize, maximize, close) when the page
//    runs inside the application, which injects window.veskDesktop before any page script;
//    null in an ordinary browser.
//  - window.VeskAgent: the connection to the agent. The page's address carries the agent's
//    WebSocket port and the interface token in its fragment ("#veskWsPort=..&veskToken=..");
//    the connection logs in with the token, passes every message to the page and reconnects
//    after a drop.
(function () {
  "use strict";
  window.veskBridge = window.veskDesktop || null;

  // The fragment's port and token; null when either is missing or the port is not a port.
  function endpoint() {
    var params = new URLSearchParams(window.location.hash.replace(/^#/, ""));
    var portText = params.get("veskWsPort") || "";
    var token = params.get("veskToken");
    if (!/^[0-9]{1,5}$/.test(portText) || !token) return null;
    var port = Number(portText);
    if (port < 1 || port > 65535) return null;
    return { port: port, token: token };
  }

  // The agent listens on the loopback address only; the page was loaded from the same host.
  function socketURL(port) {
    var host = window.location.hostname === "localhost" ? "localhost" : "127.0.0.1";
    return "ws://" + host + ":" + port + "/";
  }

  // connect({onOpen, onMessage, onStatus}) -> {send, request, close}
  //   onOpen(): logged in (after every reconnect too); the page asks for its state here.
  //   onMessage(message): every message the agent sends after the login.
  //   onStatus(status): "connecting", "online", "offline", "unauthorized", "replaced", "stopped"
  //   or "noEndpoint". "replaced": the agent closed the connection cleanly after the login while
  //   the application still serves its pages, which it does when another interface logs in (one
  //   client at a time). Reconnecting at once would take the interface away from the other
  //   window, which would do the same: the page waits for reconnect() instead. "stopped": the
  //   application no longer serves its pages (it quit, or restarts on a new address and key);
  //   the page keeps trying slowly in case it comes back where it was. Every other drop
  //   reconnects on its own.
  //   reconnect(): a new connection now (after "replaced").
  //   send(message): false when not logged in.
  //   request(message): sends with a fresh "requestId" and resolves with the agent's setAck for
  //   it (or {ok:false, error} when the connection drops or no answer comes within 10 s).
  function connect(handlers) {
    var ep = endpoint();
    var socket = null;
    var online = false;
    var closed = false;
    var retryDelay = 250;
    var retryTimer = null;
    var nextRequestId = 1;
    var pending = new Map();
    var lastStatus = null;

    function status(text) {
      lastStatus = text;
      if (handlers.onStatus) handlers.onStatus(text);
    }

    // The application's HTTP server delivered this page and ends with it: whether it still
    // answers tells a quit application from a connection that another window took over.
    function applicationAnswers() {
      return fetch(window.location.pathname, { method: "HEAD", cache: "no-store" }).then(
        function () { return true; }, function () { return false; });
    }

    function failPending(reason) {
      pending.forEach(function (entry) {
        clearTimeout(entry.timer);
        entry.resolve({ ok: false, error: reason });
      });
      pending.clear();
    }

    function scheduleRetry() {
      if (closed || retryTimer) return;
      retryTimer = setTimeout(function () {
        retryTimer = null;
        open();
      }, retryDelay);
      retryDelay = Math.min(retryDelay * 2, 4000);
    }

    function open() {
      if (closed) return;
      // A page told that the application stopped or refused it keeps saying so while it retries.
      if (lastStatus !== "stopped" && lastStatus !== "unauthorized") status("connecting");
      var ws;
      try {
        ws = new WebSocket(socketURL(ep.port));
      } catch (e) {
        scheduleRetry();
        return;
      }
      socket = ws;
      var refused = false;
      ws.onopen = function () {
        ws.send(JSON.stringify({ op: "hello", token: ep.token }));
      };
      ws.onmessage = function (event) {
        if (ws !== socket || typeof event.data !== "string") return;
        var message;
        try {
          message = JSON.parse(event.data);
        } catch (e) {
          return;
        }
        if (!message || typeof message !== "object") return;
        if (!online) {
          if (message.op === "helloAck" && message.ok === true) {
            online = true;
            retryDelay = 250;
            status("online");
            if (handlers.onOpen) handlers.onOpen();
          } else if (message.op === "error" && message.code === "ERR_UNAUTHORIZED") {
            refused = true;
          }
          return;
        }
        if (message.op === "setAck" && message.requestId !== undefined && pending.has(message.requestId)) {
          var entry = pending.get(message.requestId);
          pending.delete(message.requestId);
          clearTimeout(entry.timer);
          entry.resolve(message);
        }
        if (handlers.onMessage) handlers.onMessage(message);
      };
      ws.onclose = function (event) {
        if (ws !== socket) return;
        var wasOnline = online;
        socket = null;
        online = false;
        failPending("disconnected");
        if (closed) return;
        // A refused token stays refused until the application reloads the page with a new one;
        // keep trying slowly in case the agent restarted on the same token.
        if (refused) {
          status("unauthorized");
          retryDelay = 4000;
          scheduleRetry();
          return;
        }
        applicationAnswers().then(function (answers) {
          if (closed || socket) return;
          if (!answers) {
            status("stopped");
            retryDelay = 4000;
            scheduleRetry();
          } else if (wasOnline && event.code === 1000) {
            status("replaced");
          } else {
            status("offline");
            scheduleRetry();
          }
        });
      };
      ws.onerror = function () {
        // onclose follows and schedules the retry.
      };
    }

    function send(message) {
      if (!online || !socket) return false;
      socket.send(JSON.stringify(message));
      return true;
    }

    function request(message) {
      return new Promise(function (resolve) {
        var id = "r" + nextRequestId++;
        var copy = Object.assign({}, message, { requestId: id });
        if (!send(copy)) {
          resolve({ ok: false, error: "offline" });
          return;
        }
        var timer = setTimeout(function () {
          if (pending.delete(id)) resolve({ ok: false, error: "timeout" });
        }, 10000);
        pending.set(id, { resolve: resolve, timer: timer });
      });
    }

    function reconnect() {
      if (closed || socket) return;
      if (retryTimer) clearTimeout(retryTimer);
      retryTimer = null;
      retryDelay = 250;
      open();
    }

    function close() {
      closed = true;
      if (retryTimer) clearTimeout(retryTimer);
      if (socket) socket.close();
    }

    if (!ep) {
      status("noEndpoint");
      current = { send: function () { return false; }, request: function () { return Promise.resolve({ ok: false, error: "no endpoint" }); }, reconnect: function () {}, close: function () {} };
      return current;
    }
    open();
    current = { send: send, request: request, reconnect: reconnect, close: close };
    return current;
  }

  // The page's connection, for the page's own tools (and its tests): asking through it never
  // takes the interface away from the page, as a second login would.
  var current = null;

  window.VeskAgent = Object.freeze({ endpoint: endpoint, connect: connect, current: function () { return current; } });
})();

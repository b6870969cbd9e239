// Injected at document start into the interface's main frame: tells the page it runs inside the
// desktop window and gives it the window commands.
(function () {
  "use strict";
  if (window.veskDesktop) return;
  var post = function (command) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.veskWindow) handlers.veskWindow.postMessage(command);
  };
  window.veskDesktop = Object.freeze({
    platform: "linux",
    minimize: function () { post("minimize"); },
    maximize: function () { post("maximize"); },
    close: function () { post("close"); }
  });
})();

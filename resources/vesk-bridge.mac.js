// Injected by the application's web view at document start into the interface's main frame, before
// any page script: tells the page it runs inside the desktop window and gives it the window's
// commands. They travel as plain strings to the script-message handler "veskWindow"; the window
// answers nothing. In an ordinary browser this script is absent and the page hides its window
// buttons.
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

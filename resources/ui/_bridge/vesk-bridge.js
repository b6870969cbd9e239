// Served to the interface beside its pages: the desktop window's commands when the page runs
// inside the application, nothing in an ordinary browser.
(function () {
  "use strict";
  window.veskBridge = window.veskDesktop || null;
})();

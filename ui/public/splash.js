// Loaded as a classic script before the bundle so the root layout can fade the splash out.
window.hideSplashScreen = function hideSplashScreen() {
  var splash = document.getElementById("splash-screen");
  if (!splash || splash.dataset.hiding === "1") return;
  splash.dataset.hiding = "1";
  // Fading out, it no longer takes the clicks meant for the page beneath it.
  splash.style.pointerEvents = "none";
  splash.style.opacity = "0";
  setTimeout(function () {
    if (splash.parentNode) splash.parentNode.removeChild(splash);
  }, 300);
};

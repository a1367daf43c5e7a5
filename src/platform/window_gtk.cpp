// The GTK/WebKitGTK window. Filled in with the page bridge.

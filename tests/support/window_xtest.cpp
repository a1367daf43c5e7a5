// The window tests' clicks through the X server (XTest), in a unit of its own: Xlib's
// headers define macros (Status, Bool, None) that the rest of the tests' code would meet.
#ifdef VEXA_WITH_WINDOW
#include "support/window_driver.hpp"

// After our own headers, which Xlib's macros would rewrite.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

namespace vexa::testing {

void click_through_the_server(int x, int y) {
  pointer_to(x, y);
  Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  gdk_display_flush(gdk_display_get_default());
}

}  // namespace vexa::testing
#endif

// What the window tests ask of X that xdotool does not offer:
//   x11_window close WINDOW   asks the window to close, as a window manager's close button
//                             does (WM_DELETE_WINDOW), instead of destroying it under its
//                             owner's feet;
//   x11_window hints WINDOW   prints the window's size constraints: "min=WxH" and
//                             "max=WxH" for those it sets, or "none";
//   x11_window cover          opens a magenta window titled "Cover" over the whole
//                             screen, gives it the keyboard, prints its id and stays
//                             until it is killed.
// WINDOW is a decimal window id as xdotool prints it. DISPLAY names the display.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void cover(Display* dpy) {
  const int screen = DefaultScreen(dpy);
  const Window win =
      XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen),
                          DisplayHeight(dpy, screen), 0, 0, 0xFF00FF);
  XStoreName(dpy, win, "Cover");
  XSelectInput(dpy, win, ExposureMask);
  XMapRaised(dpy, win);
  for (;;) {  // mapped once it is exposed
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == Expose) break;
  }
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  XSync(dpy, False);
  std::printf("%lu\n", win);
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 2 && std::strcmp(argv[1], "cover") == 0)) {
    std::fprintf(stderr, "usage: %s close|hints WINDOW, or %s cover\n", argv[0], argv[0]);
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "x11_window: cannot open the display\n");
    return 1;
  }
  if (argc == 2) cover(dpy);
  const Window win = std::strtoul(argv[2], nullptr, 10);
  if (std::strcmp(argv[1], "close") == 0) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, win, False, NoEventMask, &ev);
    XSync(dpy, False);
  } else if (std::strcmp(argv[1], "hints") == 0) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy, win, &hints, &supplied)) hints.flags = 0;
    bool any = false;
    if (hints.flags & PMinSize) {
      std::printf("min=%dx%d\n", hints.min_width, hints.min_height);
      any = true;
    }
    if (hints.flags & PMaxSize) {
      std::printf("max=%dx%d\n", hints.max_width, hints.max_height);
      any = true;
    }
    if (!any) std::printf("none\n");
  } else {
    std::fprintf(stderr, "x11_window: unknown command %s\n", argv[1]);
    XCloseDisplay(dpy);
    return 2;
  }
  XCloseDisplay(dpy);
  return 0;
}

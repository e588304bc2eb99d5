// A stand-in for another program's window in the X11 input tests: opens one 400 x 300 window
// titled argv[1], sets _NET_WM_PID unless argv[2] is "nopid", prints the window id and keeps
// the window until its connection is killed (XKillClient) or the window is destroyed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s title [nopid]\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 200, 150, 400, 300, 0, 0, 0);
  XStoreName(d, w, argv[1]);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(argv[1]),
                  static_cast<int>(std::strlen(argv[1])));
  if (argc < 3 || std::string(argv[2]) != "nopid") {
    const long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  XEvent ev;
  do {
    XNextEvent(d, &ev);
  } while (ev.type != MapNotify);
  std::printf("%lu\n", static_cast<unsigned long>(w));
  std::fflush(stdout);
  while (true) {
    XNextEvent(d, &ev);  // ends when the connection is killed
    if (ev.type == DestroyNotify) break;
  }
  XCloseDisplay(d);
  return 0;
}

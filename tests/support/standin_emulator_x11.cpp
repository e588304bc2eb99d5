// Stands in for the emulator's main window in the overlay tests: a top-level window with a
// menu strip and a render surface below it, published with _NET_WM_PID like any toolkit
// window. Built as "pcsx2-qt" so that the overlay's search by executable name finds it.
//   pcsx2-qt X Y WIDTH HEIGHT EVENTS_FILE
// Prints "ready 0x<window>" once the window is mapped; every click on the render surface
// appends "click X Y" (surface coordinates) to EVENTS_FILE.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMenuHeight = 30;
constexpr unsigned long kMenuGrey = 0x808080;
constexpr unsigned long kRenderGreen = 0x008000;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: pcsx2-qt X Y WIDTH HEIGHT EVENTS_FILE\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const Window root = DefaultRootWindow(d);
  const Window top = XCreateSimpleWindow(d, root, x, y, static_cast<unsigned>(w),
                                         static_cast<unsigned>(h), 0, 0, kMenuGrey);
  XStoreName(d, top, "PCSX2 stand-in");
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, top, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const Window menu =
      XCreateSimpleWindow(d, top, 0, 0, static_cast<unsigned>(w), kMenuHeight, 0, 0, kMenuGrey);
  const Window render =
      XCreateSimpleWindow(d, top, 0, kMenuHeight, static_cast<unsigned>(w),
                          static_cast<unsigned>(h - kMenuHeight), 0, 0, kRenderGreen);
  XSelectInput(d, render, ButtonPressMask);
  XSelectInput(d, top, StructureNotifyMask);
  XMapWindow(d, menu);
  XMapWindow(d, render);
  XMapWindow(d, top);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify && e.xmap.window == top) {
      std::printf("ready 0x%lx\n", top);
      std::fflush(stdout);
    }
    if (e.type == ButtonPress) {
      if (FILE* f = std::fopen(argv[5], "a")) {
        std::fprintf(f, "click %d %d\n", e.xbutton.x, e.xbutton.y);
        std::fclose(f);
      }
    }
  }
}

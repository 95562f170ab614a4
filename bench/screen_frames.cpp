// Watches the X display's screen while a program starts, for
// bench/desktop_startup.sh: when the window first shows a drawn page and
// when the screen reaches what it then settles on. Captures the root window
// every 15 ms until the screen, once drawn, has not changed for two seconds
// (or MAX_SECONDS have passed), and then prints one line per frame:
//
//   frame <seconds since 1970> <colours> <share differing from the last frame>
//
// <colours> counts the distinct colours on a grid of sample points (capped
// at 256): an empty window has a few, a page with text many. The share is
// of the sample points that differ from the last frame's by more than a
// small tolerance, so a frame with a share near 0 already shows what the
// screen settled on. A last line "background #rrggbb" names the most common
// colour of the first frame that differs from the bare screen (the window's
// first colour).
//
//   screen_frames MAX_SECONDS

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kStep = 8;                 // one sample point per 8 x 8 pixels
constexpr int kTolerance = 24;           // per colour channel
constexpr int kDrawnColours = 16;        // as tests/window/desktop_session.sh judges a drawn page
constexpr double kStillSeconds = 2.0;
constexpr double kStillShare = 0.005;

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Frame {
  double at = 0;
  std::vector<std::uint32_t> samples;
  int colours = 0;
};

bool differs(std::uint32_t a, std::uint32_t b) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int x = static_cast<int>((a >> shift) & 0xff);
    const int y = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(x - y) > kTolerance) return true;
  }
  return false;
}

double share_differing(const Frame& a, const Frame& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.samples.size() && i < b.samples.size(); ++i) n += differs(a.samples[i], b.samples[i]);
  return a.samples.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(a.samples.size());
}

bool capture(Display* display, Window root, int width, int height, Frame& frame) {
  XImage* image = XGetImage(display, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  frame.samples.clear();
  std::unordered_set<std::uint32_t> seen;
  for (int y = kStep / 2; y < height; y += kStep) {
    for (int x = kStep / 2; x < width; x += kStep) {
      const auto pixel = static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
      frame.samples.push_back(pixel);
      if (seen.size() < 256) seen.insert(pixel);
    }
  }
  frame.colours = static_cast<int>(seen.size());
  XDestroyImage(image);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_frames MAX_SECONDS\n");
    return 2;
  }
  const double limit = std::atof(argv[1]);
  // A display busy with a starting window may refuse a moment.
  Display* display = nullptr;
  for (int i = 0; i < 40 && display == nullptr; ++i) {
    display = XOpenDisplay(nullptr);
    if (display == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, root, &attributes);

  std::vector<Frame> frames;
  const double start = now_seconds();
  double still_since = 0;
  while (now_seconds() - start < limit) {
    Frame frame;
    frame.at = now_seconds();
    if (!capture(display, root, attributes.width, attributes.height, frame)) break;
    if (!frames.empty() && share_differing(frame, frames.back()) > kStillShare) still_since = frame.at;
    if (frames.empty()) still_since = frame.at;
    const bool drawn = frame.colours >= kDrawnColours;
    frames.push_back(std::move(frame));
    if (drawn && frames.back().at - still_since >= kStillSeconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  XCloseDisplay(display);
  if (frames.empty()) return 1;

  for (const Frame& f : frames) {
    std::printf("frame %.6f %d %.4f\n", f.at, f.colours, share_differing(f, frames.back()));
  }
  for (const Frame& f : frames) {
    if (share_differing(f, frames.front()) <= kStillShare) continue;
    std::map<std::uint32_t, std::size_t> counts;
    // Where the window covers the bare screen.
    for (std::size_t i = 0; i < f.samples.size() && i < frames.front().samples.size(); ++i) {
      if (differs(f.samples[i], frames.front().samples[i])) ++counts[f.samples[i]];
    }
    std::uint32_t most = 0;
    std::size_t best = 0;
    for (const auto& [pixel, n] : counts) {
      if (n > best) {
        best = n;
        most = pixel;
      }
    }
    std::printf("background #%06x\n", most);
    break;
  }
  return 0;
}

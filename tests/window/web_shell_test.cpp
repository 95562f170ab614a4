// The GTK shell with a real WebKitGTK view under Xvfb: the page bridge and
// who may use it, the page's policy, the asset protocol, and navigation.
// Pages come from the test's own app protocol and, as the other origin, from
// a plain HTTP server on 127.0.0.1.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/url/url.h"
#include "platform/window/web_shell.h"
#include "tests/support/temp_dir.h"

namespace tovra::platform::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves one page at "/" and records every request line; 404 for the rest.
class HttpServer {
 public:
  explicit HttpServer(std::string page) : page_(std::move(page)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no local HTTP server";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  // Called with each request's path.
  std::function<void(const std::string&)> on_request;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      for (int i = 0; i < 50 && head.find("\r\n\r\n") == std::string::npos; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::size_t sp = line.find(' ');
      const std::string path = sp == std::string::npos ? "" : line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard lock(m_);
        requests_.push_back(path);
      }
      const bool found = path == "/";
      const std::string body = found ? page_ : "";
      const std::string reply = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                "\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
      if (on_request) on_request(path);
    }
  }

  std::string page_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// One shell run: the lines the page sent and the addresses given to the
// external opener. The loop ends when the test says so or after a bound.
class ShellRun {
 public:
  std::mutex m;
  std::vector<std::string> lines;
  std::vector<std::string> opened;
  std::map<std::string, std::string> files;  // app protocol: path -> HTML or script
  WebShell* shell = nullptr;
  // Called once the loop ended, while the shell still exists.
  std::function<void()> after_run;

  bool saw(const std::string& line) {
    std::lock_guard lock(m);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  ShellConfig config() {
    ShellConfig c;
    c.window = {"main", "web shell test", 640, 480, 0, 0, true};
    c.app_protocol = [this](std::string_view path) -> ProtocolResponse {
      const auto it = files.find(std::string(path));
      if (it == files.end()) return {404, "text/plain", "", {}};
      const bool html = path.ends_with(".html");
      ProtocolResponse r{200, html ? "text/html" : "text/javascript", it->second, {}};
      if (html) r.headers.emplace_back("Content-Security-Policy", "default-src 'self'; img-src 'self' asset:; script-src 'self'");
      return r;
    };
    c.open_external = [this](const std::string& address) -> Status {
      std::lock_guard lock(m);
      opened.push_back(address);
      return {};
    };
    return c;
  }

  // Runs the shell; `on_line` sees each bridge line on the loop thread.
  int run(ShellConfig c, std::function<void(ShellRun&, const std::string&, LineOut)> on_line) {
    ShellHandlers h;
    h.on_message = [this, on_line](std::string line, LineOut reply) {
      {
        std::lock_guard lock(m);
        lines.push_back(line);
      }
      if (on_line) on_line(*this, line, std::move(reply));
    };
    Result<std::unique_ptr<WebShell>> made = make_web_shell(std::move(c), std::move(h));
    if (!made) {
      ADD_FAILURE() << made.error().message;
      return -1;
    }
    shell = made->get();
    std::mutex wm;
    std::condition_variable wcv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(wm);
      if (!wcv.wait_for(lock, 30s, [&] { return done; })) shell->exit(99);
    });
    const int code = shell->run();
    if (after_run) after_run();
    {
      std::lock_guard lock(wm);
      done = true;
    }
    wcv.notify_all();
    watchdog.join();
    shell = nullptr;
    return code;
  }
};

std::string js_string(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

TEST(GtkWebShell, OwnPageBridgeRepliesFromAnyThreadUnderItsPolicy) {
  test::TempDir dir;
  const fs::path scope = dir / "scope";
  fs::create_directories(scope / "deep");
  std::ofstream(scope / "deep" / "bg.svg") << "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";
  std::ofstream(dir / "outside.svg") << "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/>";

  ShellRun run;
  run.files["/index.html"] =
      "<!doctype html><html><head><script>window.__tovraTransport.send('inline-ran')</script>"
      "<script src='/app.js'></script></head><body></body></html>";
  run.files["/app.js"] =
      "const t = window.__tovraTransport;\n"
      "window.__tovraReceive = (line) => t.send('got:' + line);\n"
      "t.send('hello');\n"
      "const probe = (name, path) => { const i = new Image();"
      " i.onload = () => t.send(name + '-loaded'); i.onerror = () => t.send(name + '-refused');"
      " i.src = 'asset://localhost/' + encodeURIComponent(path); };\n"
      "probe('inside', " + js_string((scope / "deep" / "bg.svg").string()) + ");\n"
      "probe('escape', " + js_string((scope / ".." / "outside.svg").string()) + ");\n"
      "probe('outside', " + js_string((dir / "outside.svg").string()) + ");\n";
  ShellConfig config = run.config();
  config.asset_scope = {scope};

  std::vector<std::thread> repliers;
  const int code = run.run(config, [&](ShellRun& r, const std::string& line, LineOut reply) {
    if (line == "hello") {
      // Replies leave from another thread, twice, as pool workers do.
      repliers.emplace_back([reply] {
        reply("{\"id\":1,\"ok\":null}");
        reply("second");
      });
    }
    if (r.saw("got:second") && r.saw("inside-loaded") && r.saw("escape-refused") && r.saw("outside-refused")) {
      r.shell->exit(0);
    }
  });
  for (std::thread& t : repliers) t.join();
  EXPECT_EQ(code, 0) << "the page did not finish";
  EXPECT_TRUE(run.saw("got:{\"id\":1,\"ok\":null}"));
  EXPECT_TRUE(run.saw("got:second"));
  EXPECT_TRUE(run.saw("inside-loaded"));
  EXPECT_TRUE(run.saw("escape-refused"));
  EXPECT_TRUE(run.saw("outside-refused"));
  EXPECT_FALSE(run.saw("inline-ran")) << "the page's policy forbids inline scripts";
}

// The process's private memory, KiB.
long rss_anon_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "RssAnon:" && status >> value) return value;
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

// A line handed to the page is let go once it is there: a snapshot of
// thousands of servers is megabytes, and one is pushed for every change.
TEST(GtkWebShell, LinesHandedToThePageAreNotKept) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer holds freed memory back in its quarantine, so the
  // process's private memory says nothing about what the shell keeps.
  GTEST_SKIP() << "private memory is not measurable under AddressSanitizer";
#endif
  ShellRun run;
  run.files["/index.html"] = "<!doctype html><html><head><script src='/app.js'></script></head><body></body></html>";
  run.files["/app.js"] =
      "const t = window.__tovraTransport;\n"
      "window.__tovraReceive = (line) => t.send('length:' + line.length);\n"
      "t.send('hello');\n";
  constexpr int kLines = 12;
  const std::string big(8u << 20, 'x');
  long before = -1;
  long after = -1;
  int acknowledged = 0;
  std::thread settle;
  // One line at a time, each once the page has the one before.
  const int code = run.run(run.config(), [&](ShellRun& r, const std::string& line, LineOut) {
    if (line == "hello") {
      before = rss_anon_kib();
      r.shell->post_line(big);
    } else if (line == "length:" + std::to_string(big.size())) {
      if (++acknowledged < kLines) {
        r.shell->post_line(big);
      } else {
        settle = std::thread([&r, &after] {
          std::this_thread::sleep_for(1s);
          r.shell->run_on_loop([&r, &after] {
            after = rss_anon_kib();
            r.shell->exit(0);
          });
        });
      }
    }
  });
  if (settle.joinable()) settle.join();
  ASSERT_EQ(code, 0) << "the page did not get every line (" << acknowledged << " of " << kLines << ")";
  ASSERT_GT(before, 0);
  // Kept lines would add 96 MiB; the toolkit's own buffers stay far below.
  EXPECT_LT(after - before, 40 * 1024) << "private memory grew from " << before << " KiB to " << after << " KiB";
}

// The own page may read the clipboard (the welcome card's "From clipboard").
TEST(GtkWebShell, TheOwnPageReadsTheClipboard) {
  ShellRun run;
  run.files["/index.html"] = "<!doctype html><html><head><script src='/app.js'></script></head><body></body></html>";
  run.files["/app.js"] =
      "const t = window.__tovraTransport;\n"
      "window.__tovraReceive = () => navigator.clipboard.readText().then("
      "(text) => t.send('clip:' + text), (e) => t.send('refused:' + e.name));\n"
      "t.send('ready');\n";
  const int code = run.run(run.config(), [](ShellRun& r, const std::string& line, LineOut reply) {
    if (line == "ready") {
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "vless://from-the-clipboard", -1);
      reply("go");
    } else {
      r.shell->exit(0);
    }
  });
  EXPECT_EQ(code, 0) << "the page did not answer";
  EXPECT_TRUE(run.saw("clip:vless://from-the-clipboard")) << (run.lines.empty() ? "" : run.lines.back());
}

// A text another program put on the clipboard (a link copied in a browser)
// reaches the page through the shell, which reads GTK's clipboard for it.
TEST(GtkWebShell, ThePageReadsAClipboardThatAnotherProgramOwns) {
  ShellRun run;
  run.files["/index.html"] = "<!doctype html><html><head><script src='/app.js'></script></head><body></body></html>";
  run.files["/app.js"] =
      "const t = window.__tovraTransport;\n"
      "window.__tovraReceive = () => window.__tovraShell.readClipboard().then("
      "(text) => t.send('clip:' + text), (e) => t.send('refused:' + e));\n"
      "t.send('ready');\n";
  pid_t owner = -1;
  const int code = run.run(run.config(), [&owner](ShellRun& r, const std::string& line, LineOut reply) {
    if (line == "ready") {
      int out[2];
      if (::pipe(out) != 0) return;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, out[0]);
      char* argv[] = {const_cast<char*>(TOVRA_CLIPBOARD_OWNER), const_cast<char*>("vless://owned-elsewhere"), nullptr};
      const int spawned = ::posix_spawn(&owner, TOVRA_CLIPBOARD_OWNER, &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(out[1]);
      char said[8] = {};
      const bool ready = spawned == 0 && ::read(out[0], said, sizeof said) > 0;
      ::close(out[0]);
      if (!ready) {
        ADD_FAILURE() << "the clipboard owner did not start";
        r.shell->exit(1);
        return;
      }
      reply("go");
    } else {
      r.shell->exit(0);
    }
  });
  if (owner > 0) {
    ::kill(owner, SIGTERM);
    ::waitpid(owner, nullptr, 0);
  }
  EXPECT_EQ(code, 0) << "the page did not answer";
  EXPECT_TRUE(run.saw("clip:vless://owned-elsewhere")) << (run.lines.empty() ? "" : run.lines.back());
}

// The page's confirmations are the program's dialogs, under its title.
TEST(GtkWebShell, ScriptDialogsCarryTheWindowsTitle) {
  ShellRun run;
  run.files["/index.html"] = "<!doctype html><html><head><script src='/app.js'></script></head><body></body></html>";
  run.files["/app.js"] =
      "const t = window.__tovraTransport;\n"
      "window.__tovraReceive = () => t.send('answer:' + window.confirm('Delete the logs?'));\n"
      "t.send('ready');\n";
  struct Seen {
    std::string title;
    std::string text;
  } seen;
  guint watch = 0;
  const int code = run.run(run.config(), [&](ShellRun& r, const std::string& line, LineOut reply) {
    if (line == "ready") {
      // The dialog runs its own loop; this looks for it there and answers.
      watch = g_timeout_add(
          100,
          +[](gpointer data) -> gboolean {
            auto* out = static_cast<Seen*>(data);
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next) {
              if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
              const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
              out->title = title ? title : "";
              gchar* text = nullptr;
              g_object_get(w->data, "text", &text, nullptr);
              out->text = text ? text : "";
              g_free(text);
              gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
            }
            g_list_free(windows);
            return out->title.empty() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
          },
          &seen);
      reply("go");
    } else if (line.starts_with("answer:")) {
      r.shell->exit(0);
    }
  });
  if (seen.title.empty() && watch != 0) g_source_remove(watch);
  EXPECT_EQ(code, 0) << "the confirmation was never answered";
  EXPECT_EQ(seen.title, "web shell test");
  EXPECT_EQ(seen.text, "Delete the logs?");
  EXPECT_TRUE(run.saw("answer:true"));
}

// Before the page paints anything of its own the window shows the theme's
// colour, not the toolkit's white.
TEST(GtkWebShell, TheFirstFrameHasTheGivenColour) {
  ShellRun run;
  run.files["/index.html"] =
      "<!doctype html><html><head><script src='/app.js'></script></head>"
      "<body style='background:transparent'></body></html>";
  run.files["/app.js"] =
      "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() =>"
      " window.__tovraTransport.send('painted'), 300)));\n";
  ShellConfig config = run.config();
  config.first_frame_colour = "#17131e";
  guint32 pixel = 0;
  const int code = run.run(config, [&pixel](ShellRun& r, const std::string& line, LineOut) {
    if (line != "painted") return;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
      if (!title || std::string(title) != "web shell test") continue;
      GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(w->data));
      const int width = gdk_window_get_width(window);
      const int height = gdk_window_get_height(window);
      if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, width / 2, height / 2, 1, 1)) {
        const guchar* p = gdk_pixbuf_get_pixels(shot);
        pixel = (guint32{p[0]} << 16) | (guint32{p[1]} << 8) | p[2];
        g_object_unref(shot);
      }
    }
    g_list_free(windows);
    r.shell->exit(0);
  });
  EXPECT_EQ(code, 0) << "the page did not paint";
  EXPECT_EQ(pixel, 0x17131eu) << std::hex << pixel;
}

TEST(GtkWebShell, ThePageCannotNavigateAwayOrOpenWindowsAndLinksLeaveThroughTheOpener) {
  HttpServer server("<p>away</p>");
  ShellRun run;
  run.files["/index.html"] = "<!doctype html><html><body><script src='/app.js'></script></body></html>";
  run.files["/app.js"] =
      "const t = window.__tovraTransport;\n"
      "const link = (href, target) => { const a = document.createElement('a'); a.href = href;"
      " if (target) a.target = target; document.body.appendChild(a); a.click(); };\n"
      "window.open(" + js_string(server.origin() + "/") + ");\n"
      "link('https://example.org/docs');\n"
      "link('https://example.org/popup', '_blank');\n"
      "link('file:///etc/passwd');\n"
      "link(" + js_string(server.origin() + "/") + ");\n"
      "location.href = " + js_string(server.origin() + "/") + ";\n"
      "setTimeout(() => t.send('still-here'), 1500);\n";
  const int code = run.run(run.config(), [](ShellRun& r, const std::string& line, LineOut) {
    if (line == "still-here") r.shell->exit(0);
  });
  EXPECT_EQ(code, 0) << "the page was navigated away";
  EXPECT_TRUE(server.requests().empty()) << "the view requested " << server.requests().front();
  std::lock_guard lock(run.m);
  // Followed links leave through the opener only; a new window that no
  // user click asked for opens nowhere, not even outside.
  EXPECT_EQ(run.opened, (std::vector<std::string>{"https://example.org/docs", server.origin() + "/"}));
}

TEST(GtkWebShell, APageOfAnotherOriginGetsNoBridgeAndIsNotHeard) {
  HttpServer server(
      "<!doctype html><script>\n"
      "const kind = typeof window.__tovraTransport;\n"
      "try { window.webkit.messageHandlers.tovraBridge.postMessage('{\"cmd\":\"get_snapshot\",\"id\":1}'); }"
      " catch (e) {}\n"
      "window.__tovraReceive = (line) => { new Image().src = '/heard'; };\n"
      "setTimeout(() => { new Image().src = '/report/' + kind; }, 500);\n"
      "</script>");
  ShellRun run;
  ShellConfig config = run.config();
  config.start_address = server.origin() + "/";
  // Events keep coming from the back end while that page is shown.
  std::atomic<bool> posting{true};
  std::thread poster;
  server.on_request = [&](const std::string& path) {
    if (path == "/" && !poster.joinable()) {
      poster = std::thread([&] {
        while (posting) {
          run.shell->post_line("{\"event\":\"snapshot\",\"payload\":{}}");
          std::this_thread::sleep_for(20ms);
        }
      });
    }
    if (path.starts_with("/report/")) run.shell->exit(0);
  };
  run.after_run = [&] {
    server.on_request = nullptr;
    posting = false;
    if (poster.joinable()) poster.join();
  };
  const int code = run.run(config, [](ShellRun&, const std::string&, LineOut reply) { reply("{\"id\":1,\"ok\":null}"); });
  EXPECT_EQ(code, 0) << "the page did not report";
  const std::vector<std::string> requests = server.requests();
  auto requested = [&](const std::string& path) {
    return std::find(requests.begin(), requests.end(), path) != requests.end();
  };
  EXPECT_TRUE(requested("/report/undefined")) << "the page of another origin has a transport";
  EXPECT_FALSE(requested("/heard")) << "a line of the back end reached the page of another origin";
  std::lock_guard lock(run.m);
  EXPECT_TRUE(run.lines.empty()) << "a message of another origin reached the back end: " << run.lines.front();
}

// Before run() the owner can run the loop until its own work is done (the
// program's state loads meanwhile): the page loads and speaks, a task handed
// over from another thread runs on the loop's thread, and run() then goes
// on with the same page.
TEST(GtkWebShell, TheLoopRunsBeforeRunAndTasksFromOtherThreadsWaitForIt) {
  ShellRun run;
  run.files["/index.html"] = "<!doctype html><html><head><script src='/app.js'></script></head><body></body></html>";
  run.files["/app.js"] =
      "const t = window.__tovraTransport;\n"
      "window.__tovraReceive = (line) => t.send('got:' + line);\n"
      "t.send('hello');\n";
  ShellHandlers h;
  h.on_message = [&run](std::string line, LineOut) {
    {
      std::lock_guard lock(run.m);
      run.lines.push_back(line);
    }
    if (line == "got:after-setup") run.shell->exit(0);
  };
  h.setup = [](WebShell& shell) { shell.post_line("after-setup"); };
  Result<std::unique_ptr<WebShell>> made = make_web_shell(run.config(), std::move(h));
  ASSERT_TRUE(made) << made.error().message;
  WebShell& shell = **made;
  run.shell = &shell;

  // Handed over while no loop runs: it must wait for this thread.
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread([&] {
    shell.run_on_loop([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  }).join();
  EXPECT_FALSE(ran) << "the task ran on the thread that handed it over";

  // The owner's work ends on another thread, which wakes the loop.
  std::atomic<bool> work_done{false};
  std::thread worker([&] {
    for (int i = 0; i < 300 && !run.saw("hello"); ++i) std::this_thread::sleep_for(100ms);
    work_done = true;
    shell.run_on_loop([] {});
  });
  shell.run_until([&] { return work_done.load(); });
  worker.join();
  EXPECT_TRUE(run.saw("hello")) << "the page did not speak while the loop ran before run()";
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !run.saw("got:after-setup"); ++i) std::this_thread::sleep_for(100ms);
    shell.exit(99);
  });
  const int code = shell.run();
  watchdog.join();
  EXPECT_EQ(code, 0) << "the page shown before run() did not get the setup's line";
}

TEST(GtkWebShell, AnExitAskedForDuringSetupEndsTheRunAtOnce) {
  ShellRun run;
  run.files["/index.html"] = "<p>page</p>";
  ShellHandlers h;
  h.setup = [](WebShell& shell) { shell.exit(7); };
  Result<std::unique_ptr<WebShell>> made = make_web_shell(run.config(), std::move(h));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ((*made)->run(), 7);
}

}  // namespace
}  // namespace tovra::platform::window

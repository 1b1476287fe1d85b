#include "printpdf/print_pdf.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/host.hpp"
#include "lib/args.hpp"
#include "lib/fs_scope.hpp"

namespace larko {

namespace {

// One print's outcome: empty text for success, else the error. The waiting
// side learns that nobody will answer when the last sender is gone.
class PrintChannel {
 public:
  void send(std::string outcome) {
    std::lock_guard lk(mu_);
    if (!value_) value_ = std::move(outcome);
    cv_.notify_all();
  }
  void add_sender() {
    std::lock_guard lk(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lk(mu_);
    --senders_;
    cv_.notify_all();
  }
  // The outcome; nullopt with closed=false on time-out, with closed=true when every sender left.
  std::optional<std::string> wait(std::chrono::milliseconds limit, bool& closed) {
    std::unique_lock lk(mu_);
    bool done = cv_.wait_for(lk, limit, [&] { return value_.has_value() || senders_ == 0; });
    closed = done && !value_;
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> value_;
  int senders_ = 0;
};

// A sender that leaves the channel when it goes out of scope.
struct Sender {
  std::shared_ptr<PrintChannel> ch;
  explicit Sender(std::shared_ptr<PrintChannel> c) : ch(std::move(c)) { ch->add_sender(); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { ch->drop_sender(); }
};

struct PrintJob {
  std::unique_ptr<Sender> sender;
  std::string failed;
};

void on_failed(WebKitPrintOperation*, GError* err, gpointer p) {
  auto* job = static_cast<PrintJob*>(p);
  job->failed = std::string("WebKit 报错：") + (err && err->message ? err->message : "unknown");
}

void on_finished(WebKitPrintOperation* op, gpointer p) {
  auto* job = static_cast<PrintJob*>(p);
  job->sender->ch->send(job->failed);
  delete job;  // drops the sender
  g_object_unref(op);
}

// On the UI thread: starts printing the view to `path`; the outcome comes
// through the operation's signals.
void print_view_to_pdf(WebKitWebView* view, const std::string& path, std::shared_ptr<PrintChannel> ch) {
  Sender own(ch);
  if (!view) return ch->send("拿不到 WebView：窗口已经关闭");
  GError* err = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    std::string msg = std::string("调用打印失败：") + (err ? err->message : "bad path");
    if (err) g_error_free(err);
    return ch->send(msg);
  }
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  WebKitPrintOperation* op = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(op, settings);
  g_object_unref(settings);
  auto* job = new PrintJob{std::make_unique<Sender>(ch), {}};
  g_signal_connect(op, "failed", G_CALLBACK(on_failed), job);
  g_signal_connect(op, "finished", G_CALLBACK(on_finished), job);
  webkit_print_operation_print(op);
}

}  // namespace

void install_pdf_commands(App& app, std::chrono::milliseconds limit) {
  app.set_command("export_pdf_supported", {false, [](App&, Request& req) { req.reply(Outcome{true, "true"}); }});
  app.set_command("export_pdf", {false, [limit](App& app, Request& req) {
                    if (req.window_label != AppConfig::kWindowLabel)
                      return req.reply(Outcome::failure("current webview is not a webview window"));
                    auto path = arg_string(req, "path");
                    if (!path) return req.reply(Outcome::failure(path.error()));
                    // The print would land wherever the web process stands; say so instead.
                    if (path->empty()) return req.reply(Outcome::failure("导出失败：没有给出保存位置"));
                    if (path->front() != '/')
                      return req.reply(Outcome::failure("导出失败：保存位置必须是完整路径（" + *path + "）"));
                    // Writing a file is a file command like any other: the place must lie in
                    // the scope (the save dialog adds the file the user picked).
                    auto scope = app.get<FsScope>();
                    if (!scope || !scope->allows(*path)) return req.reply(Outcome::failure("forbidden path: " + *path));
                    // The wait runs on a thread of its own, never on the UI thread that prints.
                    std::thread([req = std::move(req), p = *path, limit]() mutable {
                      auto ch = std::make_shared<PrintChannel>();
                      {
                        auto handed = std::make_shared<Sender>(ch);
                        on_ui([handed, p, ch]() mutable {
                          print_view_to_pdf(host().view, p, ch);
                          handed.reset();
                        });
                      }
                      bool closed = false;
                      auto v = ch->wait(limit, closed);
                      if (v && v->empty()) return req.reply(Outcome::success_null());
                      if (v) return req.reply(Outcome::failure(*v));
                      req.reply(Outcome::failure(closed ? "导出中断：WebView 没有回话" : "导出超时（超过 2 分钟）"));
                    }).detach();
                  }});
}

}  // namespace larko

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
#include "printpdf/print_channel.hpp"
#include "lib/args.hpp"
#include "lib/fs_scope.hpp"

namespace larko {

namespace {

struct PrintJob {
  std::unique_ptr<PrintSender> sender;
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
  PrintSender own(ch);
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
  auto* job = new PrintJob{std::make_unique<PrintSender>(ch), {}};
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
                        auto handed = std::make_shared<PrintSender>(ch);
                        on_ui([handed, p, ch]() mutable {
                          print_view_to_pdf(host().view, p, ch);
                          handed.reset();
                        });
                      }
                      auto err = await_print(*ch, limit);
                      req.reply(err ? Outcome::failure(*err) : Outcome::success_null());
                    }).detach();
                  }});
}

}  // namespace larko

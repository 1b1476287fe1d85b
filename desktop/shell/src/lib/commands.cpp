#include "lib/commands.hpp"

#include "lib/args.hpp"
#include "lib/fs_scope.hpp"
#include "localserver/service_commands.h"

namespace larko {

void allow_vault_path_cmd(App& app, Request& req) {
  auto path = arg_string(req, "path");
  if (!path) return req.reply(Outcome::failure(path.error()));
  const std::string& p = *path;
  if (p.empty() || p.rfind("opfs://", 0) == 0) return req.reply(Outcome::success_null());
  // A vault is a folder the user picked below the home folder or elsewhere:
  // the whole disk, the home folder or any folder above it would make the
  // narrowed scope moot in one call (under either spelling, through links).
  if (auto n = normalize_abs(p)) {
    std::string real = resolve_existing(*n);
    auto home = normalize_abs(app.home_dir());
    std::string home_real = home ? resolve_existing(*home) : std::string();
    bool too_wide = n->empty() || real.empty();
    if (home && !too_wide)
      for (const std::string* h : {&*home, &home_real})
        if (!h->empty() && (path_under(*h, *n) || path_under(*h, real))) too_wide = true;
    if (too_wide)
      return req.reply(Outcome::failure("放行笔记库目录失败：根目录、主目录和它的上级目录不能当作笔记库（" + p + "）"));
  }
  auto scope = app.get<FsScope>();
  if (!scope) return req.reply(Outcome::failure("放行笔记库目录失败：no file-system scope"));
  auto r = scope->allow_directory(p);
  if (!r) return req.reply(Outcome::failure("放行笔记库目录失败：" + r.error()));
  req.reply(Outcome::success_null());
}

void install_app_commands(App& app) {
  app.set_command("allow_vault_path", {false, allow_vault_path_cmd});
  install_service_commands(app);
  // Service modules fill the other entries here, one line each:
  //   app.set_command("export_pdf", {true, ...});           (task)
  //   app.set_command("export_pdf_supported", {false, ...});
  //   app.set_command("firewall_status", {false, ...});
  //   app.set_command("fix_firewall", {false, ...});
  //   app.set_command("start_local_server", {false, ...});
  //   app.set_command("stop_local_server", {false, ...});
  //   app.set_command("local_server_status", {false, ...});
  //   app.set_command("local_server_available", {false, ...});
  //   app.set_command("discover_servers", {true, ...});      (task)
}

}  // namespace larko

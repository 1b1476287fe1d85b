// The firewall rule that lets other devices reach the local server. Windows
// Firewall's logic (the rule, the netsh and PowerShell command lines, how
// their outcome is judged) is built on a process-start layer so that it can be
// exercised with stand-in tools; on Linux there is no Windows Firewall, and
// the commands say so.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace larko {

inline constexpr const char* kFirewallRuleName = "Larko Note Sync Server";

struct FirewallStatus {
  bool supported = false;
  bool allowed = false;
  std::string detail;
  /** {"supported":…,"allowed":…,"detail":…} in this order, compact. */
  std::string json() const;
};

/** What starting a tool gave: a start error, or its exit code and captured output. */
struct ProcessOutcome {
  bool started = false;
  std::string start_error;
  int exit_code = 0;
  std::string out, err;
};

/** Starts `program` (a bare name) with `args`, reads both output streams to the end, waits for it. */
using ProcessRunner = std::function<ProcessOutcome(const std::string& program, const std::vector<std::string>& args)>;

/**
 * The runner of this platform: looks the bare name up in `exe_dir` (the
 * desktop program's folder) and then in the absolute folders of PATH, never
 * in the current folder; "program not found" otherwise.
 */
ProcessRunner local_process_runner(const std::string& exe_dir);

/** One Windows command line from a program and its arguments, as CommandLineToArgvW reads it back. */
std::string windows_command_line(const std::string& program, const std::vector<std::string>& args);

/** Windows Firewall: whether the rule exists, judged by netsh's exit code. */
FirewallStatus windows_firewall_status(const ProcessRunner& run);

/**
 * Windows Firewall: rewrites the rule for `server_exe` (index 0, or the
 * look-up's error text at index 1) through an elevated cmd started by
 * PowerShell. index 0: the success message; index 1: the error text.
 */
std::variant<std::string, std::string> windows_fix_firewall(const ProcessRunner& run,
                                                            const std::variant<std::string, std::string>& server_exe);

/** The answers of this build's `firewall_status` and `fix_firewall`. */
FirewallStatus firewall_status();
std::variant<std::string, std::string> fix_firewall();

/** Text with invalid UTF-8 replaced by U+FFFD. */
std::string lossy_utf8(const std::string& bytes);

/** Text with invalid UTF-8 replaced by U+FFFD and Unicode white space trimmed at both ends. */
std::string lossy_trimmed(const std::string& bytes);

}  // namespace larko

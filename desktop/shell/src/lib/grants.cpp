/*
 * Answers whether a window may call a plugin command by looking the pair up in a constant table; a
 * pair that is not listed is refused. The table never changes at run time, so lookups share no
 * mutable state and need no set-up or locking.
 */
#include "lib/grants.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace larko {

namespace {

using G = std::pair<std::string_view, std::string_view>;

// Each entry grants one command of one plugin. There are no wildcards, so a new command stays
// refused until its own pair is added; the array's size follows the list.
constexpr std::array kGrants = {
    G{"dialog", "message"}, G{"dialog", "open"}, G{"dialog", "save"},
    G{"event", "emit"}, G{"event", "emit_to"}, G{"event", "listen"}, G{"event", "unlisten"},
    G{"fs", "exists"}, G{"fs", "mkdir"}, G{"fs", "open"}, G{"fs", "read_dir"}, G{"fs", "read_file"},
    G{"fs", "read_text_file"}, G{"fs", "remove"}, G{"fs", "rename"}, G{"fs", "stat"}, G{"fs", "watch"}, G{"fs", "write"},
    G{"fs", "write_file"}, G{"fs", "write_text_file"},
    G{"opener", "open_path"}, G{"opener", "open_url"}, G{"opener", "reveal_item_in_dir"},
    G{"pelnik-launcher", "bound_notes"}, G{"pelnik-launcher", "pin_note_widget"},
    G{"pelnik-launcher", "rebind_notes"}, G{"pelnik-launcher", "register_listener"},
    G{"pelnik-launcher", "remove_listener"}, G{"pelnik-launcher", "set_note_list"},
    G{"pelnik-launcher", "set_note_snapshot"}, G{"pelnik-launcher", "set_recent_notes"},
    G{"pelnik-launcher", "set_shortcuts"}, G{"pelnik-launcher", "set_todo_live"},
    G{"pelnik-launcher", "set_todo_snapshot"}, G{"pelnik-launcher", "take_launch_action"},
    G{"pelnik-launcher", "take_pending_toggles"},
    G{"pelnik-saf", "entry_exists"}, G{"pelnik-saf", "list_entries"}, G{"pelnik-saf", "pick_vault_folder"},
    G{"pelnik-saf", "read_binary"}, G{"pelnik-saf", "read_text"}, G{"pelnik-saf", "remove_entry"},
    G{"pelnik-saf", "take_pending_pick"}, G{"pelnik-saf", "write_binary"}, G{"pelnik-saf", "write_text"},
    G{"process", "restart"},
    G{"resources", "close"},
    G{"updater", "check"}, G{"updater", "download"}, G{"updater", "download_and_install"}, G{"updater", "install"},
    G{"window", "close"}, G{"window", "minimize"}, G{"window", "toggle_maximize"},
    G{"window", "internal_toggle_maximize"}, G{"window", "is_maximized"}, G{"window", "start_dragging"},
    G{"window", "start_resize_dragging"}, G{"window", "read_clipboard_text"}, G{"window", "read_clipboard_image"},
};

}  // namespace

bool granted(std::string_view label, std::string_view plugin, std::string_view cmd) {
  // Tested first: another label, the empty one included, is refused whatever it asks for.
  if (label != "main") return false;
  // Both halves must match exactly, case included: "fs" with "stat" is found, "window" with "stat"
  // is not, though both words occur in the table.
  return std::find(kGrants.begin(), kGrants.end(), G{plugin, cmd}) != kGrants.end();
}

size_t granted_count() { return kGrants.size(); }

}  // namespace larko

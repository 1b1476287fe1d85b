// The five note tools of the MCP endpoint. They work on the server's copy of
// a vault (heads and blobs); the write tool goes through the sync engine as
// the device "mcp", so its writes are versioned, logged and announced like
// any device's push.
#include <algorithm>
#include <cmath>
#include <limits>

#include "api/hub.h"
#include "api/mcp.h"
#include "api/mcp_text.h"
#include "auth/auth.h"
#include "sync/engine.h"
#include "util/log.h"

namespace pelnik::api::mcp {
namespace {

constexpr const char* kDeviceID = "mcp";

// ---- arguments: a text counts only as a JSON string, a number only as a
// JSON number (fraction dropped toward zero); anything else is "" or 0 ----

const ojson* Arg(const ojson& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::string ArgText(const ojson& args, const char* key) {
  const ojson* v = Arg(args, key);
  if (v == nullptr || !v->is_string()) return "";
  return mcptext::Trim(v->get_ref<const std::string&>());
}

int64_t ArgInt(const ojson& args, const char* key) {
  const ojson* v = Arg(args, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (!(d == d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

Err Fail(std::string text) { return Err(std::move(text)); }

Err ResolveVault(const Ctx& ctx, store::Store& st, int64_t userID, int64_t requested,
                 int64_t* vaultID) {
  std::vector<store::Vault> vaults;
  if (Err e = st.ListVaults(ctx, userID, &vaults)) return e;
  if (vaults.empty()) return Fail("这个账号还没有笔记库");
  std::sort(vaults.begin(), vaults.end(),
            [](const store::Vault& a, const store::Vault& b) { return a.ID < b.ID; });
  if (requested == 0) {
    *vaultID = vaults.front().ID;
    return Err();
  }
  for (const auto& v : vaults) {
    if (v.ID == requested) {
      *vaultID = v.ID;
      return Err();
    }
  }
  return Fail("笔记库 " + std::to_string(requested) + " 不存在或不属于当前账号");
}

// Calls fn for each Markdown note of the vault, one at a time: only one
// note's text is held at once, however large the vault.
Err EachNote(const Ctx& ctx, store::Store& st, int64_t userID, int64_t vaultID,
             const std::function<void(const NoteDoc&)>& fn) {
  std::vector<store::Head> heads;
  if (Err e = st.ListHeads(ctx, vaultID, &heads)) return e;
  NoteDoc d;
  for (const auto& h : heads) {
    if (!h.BlobHash || !IsMarkdown(h.Path)) continue;
    if (ctx.Cancelled()) return Err("canceled");
    d.Path = h.Path;
    d.Content.clear();
    if (st.GetBlob(ctx, *h.BlobHash, userID, &d.Content)) continue;  // unreadable: skipped
    fn(d);
  }
  return Err();
}

Err NotesList(const Ctx& ctx, store::Store& st, int64_t vaultID, const ojson& args,
              std::string* text) {
  std::vector<store::Head> heads;
  if (Err e = st.ListHeads(ctx, vaultID, &heads)) return e;
  std::string prefix = ArgText(args, "prefix");
  std::vector<std::string> kept;
  for (const auto& h : heads)
    if (h.Path.compare(0, prefix.size(), prefix) == 0) kept.push_back(h.Path);
  if (kept.empty()) {
    *text = "（没有笔记）";
  } else {
    *text = "共 " + std::to_string(kept.size()) + " 篇：\n" + Join(kept, "\n");
  }
  return Err();
}

Err NotesRead(const Ctx& ctx, store::Store& st, int64_t userID, int64_t vaultID,
              const ojson& args, std::string* text) {
  std::string path = ArgText(args, "path");
  if (path.empty()) return Fail("缺少 path");
  std::vector<store::Head> heads;
  if (Err e = st.ListHeads(ctx, vaultID, &heads)) return e;
  for (const auto& h : heads) {
    if (h.Path != path || !h.BlobHash) continue;
    std::string content;
    if (Err e = st.GetBlob(ctx, *h.BlobHash, userID, &content)) return Fail("读取失败：" + e.message());
    *text = std::move(content);
    return Err();
  }
  return Fail("没有这篇笔记：" + path);
}

Err NotesSearch(const Ctx& ctx, store::Store& st, int64_t userID, int64_t vaultID,
                const ojson& args, std::string* text) {
  std::string query = ArgText(args, "query");
  if (query.empty()) return Fail("缺少 query");
  int64_t limit = ArgInt(args, "limit");
  if (limit < 1) limit = 20;
  std::vector<std::string> terms = mcptext::Fields(mcptext::Lower(query));
  std::vector<SearchResult> results;
  if (!terms.empty()) {
    if (Err e = EachNote(ctx, st, userID, vaultID, [&](const NoteDoc& n) {
          SearchResult r;
          if (MatchNote(n, terms, &r)) results.push_back(std::move(r));
        }))
      return e;
    RankResults(&results, limit);
  }
  if (results.empty()) {
    *text = "没有匹配「" + query + "」的笔记。";
    return Err();
  }
  std::string out = std::to_string(results.size()) + " 篇匹配「" + query + "」：\n";
  for (const auto& r : results) {
    out += "\n## " + r.Path + "\n";
    for (const auto& l : r.Lines) out += "  " + std::to_string(l.Line) + ": " + l.Text + "\n";
  }
  *text = std::move(out);
  return Err();
}

Err NotesBacklinks(const Ctx& ctx, store::Store& st, int64_t userID, int64_t vaultID,
                   const ojson& args, std::string* text) {
  std::string path = ArgText(args, "path");
  if (path.empty()) return Fail("缺少 path");
  std::vector<std::string> in, out;
  const std::string title = TitleOfPath(path);
  if (Err e = EachNote(ctx, st, userID, vaultID,
                       [&](const NoteDoc& n) { BacklinkOf(n, path, title, &in, &out); }))
    return e;
  std::sort(in.begin(), in.end());
  std::string t = "「" + path + "」的双链：\n\n入链（谁指向它，" + std::to_string(in.size()) + " 篇）：\n";
  if (in.empty()) t += "  （无）\n";
  for (const auto& p : in) t += "  " + p + "\n";
  t += "\n出链（它指向谁，" + std::to_string(out.size()) + " 条）：\n";
  if (out.empty()) t += "  （无）\n";
  for (const auto& p : out) t += "  " + p + "\n";
  *text = std::move(t);
  return Err();
}

Err NotesWrite(const Ctx& ctx, store::Store& st, Hub* hub, int64_t userID, int64_t vaultID,
               const ojson& args, std::string* text) {
  std::string path = ArgText(args, "path");
  if (path.empty()) return Fail("缺少 path");
  if (sync::ValidatePath(path)) return Fail("路径不合法：" + path);
  if (!IsMarkdown(path)) return Fail("只能写 .md 笔记，收到：" + path);
  const ojson* c = Arg(args, "content");
  if (c == nullptr || !c->is_string()) return Fail("缺少 content");
  const std::string& content = c->get_ref<const std::string&>();
  if (content.size() > kMaxWriteContent)
    return Fail("正文超过 " + std::to_string(kMaxWriteContent) + " 字节上限");
  std::string mode = ArgText(args, "mode");

  // The path's current state, read before merging and outside the transaction;
  // ApplyPush's version check catches a change made in between.
  std::vector<store::Head> heads;
  if (Err e = st.ListHeads(ctx, vaultID, &heads)) return e;
  bool exists = false;
  std::string existing;
  int64_t baseVersion = 0;
  for (const auto& h : heads) {
    if (h.Path != path || !h.BlobHash) continue;
    exists = true;
    baseVersion = h.Version;
    // Only an append needs the current text. A blob that is gone counts as an
    // empty note; any other read failure stops the write, so that an append
    // never silently replaces a note it could not read.
    if (mode == "append") {
      if (Err e = st.GetBlob(ctx, *h.BlobHash, userID, &existing)) {
        if (!e.Is(store::ErrNoRows)) return Fail("读取失败：" + e.message());
        existing.clear();
      }
    }
    break;
  }
  if (!exists) {
    // A path whose head is a deletion keeps that version: the new note is
    // based on it, so it is re-created instead of meeting a conflict.
    std::vector<store::Version> history;
    if (Err e = st.History(ctx, vaultID, userID, path, 1, &history)) return e;
    if (!history.empty()) baseVersion = history.front().Version;
  }

  std::string merged;
  if (Err e = MergeForMode(mode, existing, exists, content, &merged)) return e;

  std::string hash = auth::Sha256Hex(merged);
  if (Err e = st.PutBlob(ctx, hash, userID, merged)) return Fail("保存内容失败：" + e.message());

  std::unique_ptr<store::Tx> tx;
  if (Err e = st.BeginTx(ctx, &tx)) return e;
  sync::PushChange change;
  change.client_change_id = NewChangeID();
  change.path = path;
  change.op = "upsert";
  change.blob_hash = hash;
  change.base_version = baseVersion;
  sync::PushResult res;
  if (Err e = sync::ApplyPush(ctx, *tx, vaultID, userID, kDeviceID, change, &res)) {
    (void)tx->Rollback();
    return e;
  }
  if (res.status != "accepted") {
    (void)tx->Rollback();
    return Fail("写入未被接受（" + res.status + "）：" + res.reason + "。可能有别的端刚改过这篇，重试一次");
  }
  if (Err e = tx->Commit()) {
    (void)tx->Rollback();
    return e;
  }
  if (hub != nullptr) hub->BroadcastDirty(userID, vaultID, kDeviceID);

  std::string verb = mode == "append" ? "追加到" : mode == "overwrite" ? "覆盖" : "创建";
  *text = "已" + verb + " " + path + "（版本 " + std::to_string(res.version) + "，" +
          std::to_string(merged.size()) + " 字节）";
  return Err();
}

}  // namespace

bool IsMarkdown(std::string_view path) {
  size_t n;
  return mcptext::EndsWithFold(path, ".md", &n) || mcptext::EndsWithFold(path, ".markdown", &n);
}

std::string TrimLine(std::string_view line) {
  std::string t = mcptext::Trim(line);
  if (mcptext::CountCodePoints(t) <= 120) return t;
  return mcptext::FirstCodePoints(t, 120) + "…";
}

bool MatchNote(const NoteDoc& n, const std::vector<std::string>& terms, SearchResult* r) {
  std::string hay = mcptext::Lower(n.Path + "\n" + n.Content);
  bool all = std::all_of(terms.begin(), terms.end(),
                         [&](const std::string& t) { return hay.find(t) != std::string::npos; });
  if (!all) return false;
  hay = std::string();
  r->Path = n.Path;
  int64_t lineNo = 0;
  size_t start = 0;
  while (true) {
    size_t end = n.Content.find('\n', start);
    std::string_view line = std::string_view(n.Content).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    ++lineNo;
    std::string lower = mcptext::Lower(line);
    bool hit = std::any_of(terms.begin(), terms.end(), [&](const std::string& t) {
      return lower.find(t) != std::string::npos;
    });
    if (hit) {
      ++r->score;
      if (r->Lines.size() < 3) r->Lines.push_back({lineNo, TrimLine(line)});
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

void RankResults(std::vector<SearchResult>* results, int64_t limit) {
  std::stable_sort(results->begin(), results->end(), [](const SearchResult& a, const SearchResult& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.Path < b.Path;
  });
  if (limit >= 0 && results->size() > static_cast<uint64_t>(limit)) results->resize(limit);
}

std::vector<SearchResult> SearchNotes(const std::vector<NoteDoc>& notes, std::string_view query,
                                      int64_t limit) {
  std::vector<std::string> terms = mcptext::Fields(mcptext::Lower(query));
  std::vector<SearchResult> results;
  if (terms.empty()) return results;
  for (const auto& n : notes) {
    SearchResult r;
    if (MatchNote(n, terms, &r)) results.push_back(std::move(r));
  }
  RankResults(&results, limit);
  return results;
}

std::string TitleOfPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t n;
  if (mcptext::EndsWithFold(name, ".markdown", &n) || mcptext::EndsWithFold(name, ".md", &n))
    name.remove_suffix(n);
  return std::string(name);
}

std::vector<std::string> ExtractLinks(std::string_view content) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t open = content.find("[[", pos);
    if (open == std::string_view::npos) break;
    size_t close = content.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view inner = content.substr(open + 2, close - open - 2);
    size_t bar = inner.find('|');
    if (bar != std::string_view::npos) inner = inner.substr(0, bar);
    std::string target = mcptext::Trim(inner);
    if (!target.empty()) out.push_back(std::move(target));
    pos = close + 2;
  }
  return out;
}

void BacklinkOf(const NoteDoc& n, std::string_view path, const std::string& title,
                std::vector<std::string>* incoming, std::vector<std::string>* outgoing) {
  std::vector<std::string> targets = ExtractLinks(n.Content);
  if (n.Path == path) {
    *outgoing = std::move(targets);
  } else if (std::find(targets.begin(), targets.end(), title) != targets.end()) {
    incoming->push_back(n.Path);
  }
}

void Backlinks(const std::vector<NoteDoc>& notes, std::string_view path,
               std::vector<std::string>* incoming, std::vector<std::string>* outgoing) {
  incoming->clear();
  outgoing->clear();
  std::string title = TitleOfPath(path);
  for (const auto& n : notes) BacklinkOf(n, path, title, incoming, outgoing);
  std::sort(incoming->begin(), incoming->end());
}

Err MergeForMode(std::string_view mode, std::string_view existing, bool exists,
                 std::string_view content, std::string* out) {
  if (mode.empty() || mode == "create") {
    if (exists)
      return Fail("已存在同名笔记，不会覆盖。要接着写用 mode=append，要整篇替换用 mode=overwrite");
    *out = std::string(content);
    return Err();
  }
  if (mode == "append") {
    if (!exists || existing.empty()) {
      *out = std::string(content);
      return Err();
    }
    std::string m(existing);
    if (m.back() != '\n') m += '\n';
    m += content;
    *out = std::move(m);
    return Err();
  }
  if (mode == "overwrite") {
    *out = std::string(content);
    return Err();
  }
  return Fail("mode 只能是 create / append / overwrite，收到 " + Quote(std::string(mode)));
}

std::string NewChangeID() {
  std::string bytes;
  if (auth::RandomBytes(16, &bytes)) return "mcp-" + auth::HexLower(bytes);
  return "mcp-" + std::to_string(Now().ns);
}

Err CallTool(const Ctx& ctx, store::Store& st, Hub* hub, int64_t userID,
             const std::string& name, const ojson& args, std::string* text) {
  // The vault comes first: every tool, an unknown one included, needs one.
  int64_t vaultID = 0;
  if (Err e = ResolveVault(ctx, st, userID, ArgInt(args, "vault_id"), &vaultID)) return e;
  if (name == "notes_list") return NotesList(ctx, st, vaultID, args, text);
  if (name == "notes_read") return NotesRead(ctx, st, userID, vaultID, args, text);
  if (name == "notes_search") return NotesSearch(ctx, st, userID, vaultID, args, text);
  if (name == "notes_write") return NotesWrite(ctx, st, hub, userID, vaultID, args, text);
  if (name == "notes_backlinks") return NotesBacklinks(ctx, st, userID, vaultID, args, text);
  return Fail("没有这个工具：" + name);
}

}  // namespace pelnik::api::mcp

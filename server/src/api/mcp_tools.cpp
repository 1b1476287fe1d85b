// The five note tools of the MCP endpoint. They work on the server's copy of
// a vault (heads and blobs); the write tool goes through the sync engine as
// the device "mcp", so its writes are versioned, logged and announced like
// any device's push.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <unordered_map>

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

// Searches read notes in pieces of this size.
constexpr size_t kSearchPiece = 256 * 1024;
// At most this many searches of one user run at once; more wait for a
// turn, up to kSearchWait.
constexpr int kSearchesPerUser = 2;
constexpr auto kSearchWait = std::chrono::seconds(60);

// One user's turn to search, given back when destroyed.
class SearchSlot {
 public:
  explicit SearchSlot(int64_t user) : user_(user) {}
  ~SearchSlot() {
    if (!held_) return;
    std::lock_guard<std::mutex> l(mu());
    if (--running()[user_] == 0) running().erase(user_);
    cv().notify_all();
  }
  SearchSlot(const SearchSlot&) = delete;
  SearchSlot& operator=(const SearchSlot&) = delete;

  // False when no turn came before the deadline or the client left.
  bool Wait(const Ctx& ctx) {
    auto deadline = std::chrono::steady_clock::now() + kSearchWait;
    std::unique_lock<std::mutex> l(mu());
    while (running()[user_] >= kSearchesPerUser) {
      if (ctx.Cancelled() || std::chrono::steady_clock::now() >= deadline) {
        if (running()[user_] == 0) running().erase(user_);
        return false;
      }
      cv().wait_for(l, std::chrono::milliseconds(100));
    }
    ++running()[user_];
    held_ = true;
    return true;
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static std::unordered_map<int64_t, int>& running() {
    static std::unordered_map<int64_t, int> r;
    return r;
  }
  int64_t user_;
  bool held_ = false;
};

Err NotesSearch(const Ctx& ctx, store::Store& st, int64_t userID, int64_t vaultID,
                const ojson& args, std::string* text) {
  std::string query = ArgText(args, "query");
  if (query.empty()) return Fail("缺少 query");
  int64_t limit = ArgInt(args, "limit");
  if (limit < 1) limit = 20;
  std::vector<std::string> terms = mcptext::Fields(mcptext::Lower(query));
  std::vector<SearchResult> results;
  if (!terms.empty()) {
    SearchSlot slot(userID);
    if (!slot.Wait(ctx)) return Fail("同时进行的搜索太多，请稍后再试");
    std::vector<store::Head> heads;
    if (Err e = st.ListHeads(ctx, vaultID, &heads)) return e;
    std::string piece;
    for (const auto& h : heads) {
      if (!h.BlobHash || !IsMarkdown(h.Path)) continue;
      if (ctx.Cancelled()) return Err("canceled");
      // The note is read and matched piece by piece: a search holds a few
      // pieces, not whole notes.
      NoteMatcher m(terms);
      bool readable = true;
      for (uint64_t off = 0, size = 1; off < size;) {
        if (st.ReadBlobRange(ctx, *h.BlobHash, userID, off, kSearchPiece, &piece, &size)) {
          readable = false;  // unreadable: skipped
          break;
        }
        if (piece.empty()) break;
        m.Feed(piece);
        off += piece.size();
      }
      if (!readable) continue;
      piece = std::string();
      SearchResult r;
      if (m.Finish(h.Path, &r)) results.push_back(std::move(r));
    }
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

  sync::PushChange change;
  change.client_change_id = NewChangeID();
  change.path = path;
  change.op = "upsert";
  change.blob_hash = hash;
  change.base_version = baseVersion;
  sync::PushResult res;
  // A change that is not accepted writes nothing, so it may commit as well.
  if (Err e = st.GroupWrite(ctx, [&](store::Tx& tx) {
        return sync::ApplyPush(ctx, tx, vaultID, userID, kDeviceID, change, &res);
      }))
    return e;
  if (res.status != "accepted")
    return Fail("写入未被接受（" + res.status + "）：" + res.reason + "。可能有别的端刚改过这篇，重试一次");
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

namespace {
// The start of a line kept for its preview: the preview shows at most 120
// characters after leading white space.
constexpr size_t kLineStartBytes = 16 * 1024;
}  // namespace

NoteMatcher::NoteMatcher(const std::vector<std::string>& terms)
    : terms_(terms), found_(terms.size(), 0) {
  for (const auto& t : terms) overlap_ = std::max(overlap_, t.empty() ? 0 : t.size() - 1);
}

void NoteMatcher::Feed(std::string_view piece) {
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(piece);
    carry_.clear();
    piece = joined;
  }
  // Keep an unfinished UTF-8 sequence at the end for the next piece, so
  // that lower-casing never sees half a character.
  size_t cut = piece.size();
  for (size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    unsigned char b = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > back) cut = piece.size() - back;
    break;
  }
  std::string_view whole = piece.substr(0, cut);
  size_t start = 0;
  while (true) {
    size_t nl = whole.find('\n', start);
    if (nl == std::string_view::npos) {
      Segment(whole.substr(start), false);
      break;
    }
    Segment(whole.substr(start, nl - start), true);
    start = nl + 1;
  }
  carry_.assign(piece.substr(cut));
}

void NoteMatcher::Segment(std::string_view bytes, bool lineEnds) {
  if (!bytes.empty()) {
    // The preview's part: the line from its first non-blank character, up
    // to kLineStartBytes; past that only whether anything but white space
    // follows (which decides between a cut preview and a trimmed one).
    size_t i = 0;
    while (leading_ && i < bytes.size()) {
      size_t len = 1;
      if (!mcptext::IsSpace(mcptext::DecodeAt(bytes, i, &len))) {
        leading_ = false;
        break;
      }
      i += len;
    }
    std::string_view rest = bytes.substr(i);
    if (!leading_ && !lineCut_ && !rest.empty()) {
      size_t take = std::min(kLineStartBytes - lineStart_.size(), rest.size());
      if (take < rest.size()) {
        // Cut at a character's start.
        while (take > 0 && (static_cast<unsigned char>(rest[take]) & 0xC0) == 0x80) --take;
        lineCut_ = true;
      }
      lineStart_.append(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    for (size_t j = 0; lineCut_ && !moreAfterCut_ && j < rest.size();) {
      size_t len = 1;
      if (!mcptext::IsSpace(mcptext::DecodeAt(rest, j, &len))) moreAfterCut_ = true;
      j += len;
    }
    std::string window = lowTail_ + mcptext::Lower(bytes);
    for (size_t k = 0; k < terms_.size(); ++k) {
      if (window.find(terms_[k]) == std::string::npos) continue;
      lineHit_ = true;
      found_[k] = 1;
    }
    if (window.size() > overlap_)
      lowTail_.assign(window, window.size() - overlap_, overlap_);
    else
      lowTail_ = std::move(window);
  }
  if (lineEnds) EndLine();
}

void NoteMatcher::EndLine() {
  if (lineHit_) {
    ++score_;
    if (lines_.size() < 3) {
      // A kept start of many characters with more after it is longer than
      // any preview; otherwise it is the whole line but for white space.
      std::string text = lineCut_ && moreAfterCut_ ? mcptext::FirstCodePoints(lineStart_, 120) + "…"
                                                   : TrimLine(lineStart_);
      lines_.push_back({lineNo_, std::move(text)});
    }
  }
  ++lineNo_;
  lineStart_.clear();
  lineCut_ = false;
  moreAfterCut_ = false;
  leading_ = true;
  lineHit_ = false;
  lowTail_.clear();
}

bool NoteMatcher::Finish(const std::string& path, SearchResult* r) {
  if (!carry_.empty()) {
    std::string rest = std::move(carry_);
    carry_.clear();
    Segment(rest, false);
  }
  EndLine();  // the last line, also when empty
  const std::string lowPath = mcptext::Lower(path);
  for (size_t k = 0; k < terms_.size(); ++k)
    if (!found_[k] && lowPath.find(terms_[k]) == std::string::npos) return false;
  r->Path = path;
  r->score = score_;
  r->Lines = std::move(lines_);
  return true;
}

bool MatchNote(const NoteDoc& n, const std::vector<std::string>& terms, SearchResult* r) {
  NoteMatcher m(terms);
  m.Feed(n.Content);
  return m.Finish(n.Path, r);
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

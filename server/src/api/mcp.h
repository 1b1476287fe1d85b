// The MCP endpoint's parts below the HTTP handlers: token texts and hashes,
// the JSON-RPC dispatch, the tool descriptors and the five note tools.
// Declared here so the tests can reach them directly.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "store/store.h"
#include "util/ctx.h"
#include "util/err.h"

namespace pelnik::api {

class Hub;

// ---- tokens ----

constexpr std::string_view kMCPTokenPrefix = "pelnik_mcp_";

// "pelnik_mcp_" and 48 lower-case hex digits of 24 random bytes; fails only
// when the random source does.
Err newMCPToken(std::string* token);
// Lower-case hex SHA-256 of the token with surrounding white space trimmed:
// the only form in which the store keeps a token.
std::string hashToken(std::string_view token);

namespace mcp {

constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr size_t kMaxBody = 1024 * 1024;            // request bodies
constexpr size_t kMaxWriteContent = 2 * 1024 * 1024;  // notes_write content

// ---- JSON-RPC ----

struct RPCError {
  int code = 0;
  std::string message;
};

// Runs one method. `params` is null when the request carried none. Exactly
// one of *result and *error is set.
void Dispatch(const Ctx& ctx, store::Store& st, Hub* hub, int64_t userID,
              const std::string& method, const ojson* params, ojson* result,
              std::optional<RPCError>* error);

// The five tool descriptors, in their order: {name, description, inputSchema},
// the schema's own members in alphabetical order.
ojson Tools();

// ---- tools ----

// Runs a tool for the user; the tool's text, or its failure as an Err whose
// message is the text shown to the agent. `args` is the call's arguments object.
Err CallTool(const Ctx& ctx, store::Store& st, Hub* hub, int64_t userID,
             const std::string& name, const ojson& args, std::string* text);

struct NoteDoc {
  std::string Path;
  std::string Content;
};

struct PreviewLine {
  int64_t Line = 0;  // 1-based
  std::string Text;
};

struct SearchResult {
  std::string Path;
  std::vector<PreviewLine> Lines;
  int64_t score = 0;
};

bool IsMarkdown(std::string_view path);
std::vector<SearchResult> SearchNotes(const std::vector<NoteDoc>& notes, std::string_view query,
                                      int64_t limit);
std::string TrimLine(std::string_view line);
std::vector<std::string> ExtractLinks(std::string_view content);
// Incoming paths (sorted, each once) and outgoing targets (in order) of `path`.
// One note's part of the two above, for callers that read note by note.
bool MatchNote(const NoteDoc& n, const std::vector<std::string>& terms, SearchResult* r);

// Matches one note read piece by piece: holds one piece, its lower-cased
// form, the start of the current line and a few bytes carried between
// pieces, however large the note. Pieces may end anywhere (inside a line or
// a character); the outcome is MatchNote's. A term never spans lines (terms
// hold no white space), so matching works line by line.
class NoteMatcher {
 public:
  explicit NoteMatcher(const std::vector<std::string>& terms);
  void Feed(std::string_view piece);
  // Ends the note; true when every term occurs in its path or content, with
  // *r filled as MatchNote fills it.
  bool Finish(const std::string& path, SearchResult* r);

 private:
  void Segment(std::string_view bytes, bool lineEnds);
  void EndLine();

  const std::vector<std::string>& terms_;
  size_t overlap_ = 0;                // longest term, less one byte
  std::vector<char> found_;           // per term: seen in the content
  std::string carry_;                 // an unfinished character of the last piece
  std::string lowTail_;               // the line's last lower-cased bytes, for terms across pieces
  std::string lineStart_;             // the line's first bytes, for its preview
  bool leading_ = true;               // still in the line's leading white space
  bool lineCut_ = false;              // lineStart_ holds only the start
  bool moreAfterCut_ = false;         // non-blank text follows what was kept
  bool lineHit_ = false;
  int64_t lineNo_ = 1;
  int64_t score_ = 0;
  std::vector<PreviewLine> lines_;
};
void RankResults(std::vector<SearchResult>* results, int64_t limit);
void BacklinkOf(const NoteDoc& n, std::string_view path, const std::string& title,
                std::vector<std::string>* incoming, std::vector<std::string>* outgoing);
std::string TitleOfPath(std::string_view path);
void Backlinks(const std::vector<NoteDoc>& notes, std::string_view path,
               std::vector<std::string>* incoming, std::vector<std::string>* outgoing);
// The text to store for a write in `mode` (already trimmed).
Err MergeForMode(std::string_view mode, std::string_view existing, bool exists,
                 std::string_view content, std::string* out);
// "mcp-" and 32 lower-case hex digits.
std::string NewChangeID();

}  // namespace mcp
}  // namespace pelnik::api

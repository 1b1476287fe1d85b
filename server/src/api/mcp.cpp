// POST /mcp: the Model Context Protocol as JSON-RPC 2.0, one request per
// HTTP POST and one JSON reply. Tools only: no prompts, no resources, no
// event stream, no sessions. Agents authenticate with an MCP token, never
// with a device's access token.
#include "api/mcp.h"

#include <algorithm>
#include <vector>

#include "api/server.h"
#include "util/log.h"

namespace pelnik::api {
namespace {

// Looks the bearer MCP token up (recording its use). On failure the 401 reply
// has been written.
bool mcpAuth(Server& s, Request& r, Response& w, int64_t* userID) {
  static constexpr std::string_view kPrefix = "Bearer ";
  std::string header = r.Header("Authorization");
  if (header.compare(0, kPrefix.size(), kPrefix) != 0) {
    writeErr(w, 401, "unauthorized", "缺少 Bearer <mcp_token>");
    return false;
  }
  int64_t uid = 0;
  // The null test comes first so that the look-up is never made without a store; handleMCP relies
  // on it when it dereferences st after this call succeeds.
  if (s.st == nullptr ||
      s.st->GetMCPTokenUser(r.ctx, hashToken(std::string_view(header).substr(kPrefix.size())), &uid)) {
    writeErr(w, 401, "unauthorized", "令牌无效或已撤销");
    return false;
  }
  *userID = uid;
  return true;
}

// Wraps one outcome in the JSON-RPC envelope. An error takes precedence over a result, and the
// HTTP status is 200 for both, since the body carries the failure. The id is echoed with the JSON
// type it arrived in.
void writeRPC(Response& w, const ojson& id, const ojson* result,
              const std::optional<mcp::RPCError>& error) {
  ojson resp = ojson::object();
  resp["jsonrpc"] = "2.0";
  resp["id"] = id;
  if (error) {
    ojson e = ojson::object();
    e["code"] = error->code;
    e["message"] = error->message;
    resp["error"] = std::move(e);
  } else if (result != nullptr) {
    resp["result"] = *result;
  }
  w.status = 200;
  w.Set("Content-Type", "application/json");
  w.body = DumpJSON(resp);
}

// {"description": ..., "type": ...}: keys in alphabetical order.
ojson Prop(const char* type, const char* description) {
  ojson p = ojson::object();
  p["description"] = description;
  p["type"] = type;
  return p;
}

struct PropDef {
  const char* name;
  const char* type;
  const char* description;
};

// Builds one descriptor. vault_id is added here for every tool and never listed as required, so a
// new tool must not declare it again.
ojson Tool(const char* name, const char* description, std::vector<PropDef> props,
           std::vector<const char*> required) {
  props.push_back({"vault_id", "integer", "笔记库 id。省略则用该账号的第一个库（多数人只有一个）"});
  // Compares the names as text; comparing the bare pointers would order them by address. For
  // notes_write the properties come out as content, mode, path, vault_id.
  std::sort(props.begin(), props.end(),
            [](const PropDef& a, const PropDef& b) { return std::string_view(a.name) < b.name; });
  ojson properties = ojson::object();
  for (const auto& p : props) properties[p.name] = Prop(p.type, p.description);
  ojson schema = ojson::object();
  schema["properties"] = std::move(properties);
  // Left out altogether when nothing is required, as for notes_list. The names keep the order the
  // caller gave, so notes_write lists path before content.
  if (!required.empty()) {
    ojson req = ojson::array();
    for (const char* r : required) req.push_back(r);
    schema["required"] = std::move(req);
  }
  schema["type"] = "object";
  ojson t = ojson::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

ojson TextResult(const std::string& text, bool isError) {
  ojson item = ojson::object();
  item["text"] = text;
  item["type"] = "text";
  ojson res = ojson::object();
  res["content"] = ojson::array({std::move(item)});
  // Present only on failure; a successful result has no isError member at all.
  if (isError) res["isError"] = true;
  return res;
}

}  // namespace

namespace mcp {

// Built afresh on each call. The names and argument keys are what agents send back in tools/call,
// so renaming one here has to go together with the code that reads it.
ojson Tools() {
  ojson tools = ojson::array();
  tools.push_back(Tool("notes_list",
                       "列出笔记库里的全部笔记路径。可用 prefix 只看某个目录。先用它摸清有什么，再去 read。",
                       {{"prefix", "string", "只列出该目录下的（如 \"日记/\"）"}}, {}));
  tools.push_back(Tool("notes_read",
                       "读一篇笔记的完整 Markdown 正文。path 是库内相对路径，如 \"日记/2026-08-29.md\"。",
                       {{"path", "string", "库内相对路径"}}, {"path"}));
  tools.push_back(Tool("notes_search",
                       "全文搜索笔记正文，返回命中的路径与命中行。中文按子串匹配，多个词之间是「都要出现」。"
                       "找资料先用它，别把整个库读一遍。",
                       {{"query", "string", "搜索词，空格分隔多个词"},
                        {"limit", "integer", "最多返回几篇，默认 20"}},
                       {"query"}));
  tools.push_back(Tool("notes_write",
                       "把内容写进一篇笔记。写完会立刻广播给已连接的端，手机/桌面打开就能看到。\n"
                       "mode：create（默认，已存在就报错，绝不覆盖）/ append（追加到末尾）/ overwrite（整篇替换）。\n"
                       "把产出落到 Agent/ 目录下是推荐做法，如 \"Agent/2026-08-31-周报.md\"。",
                       {{"path", "string", "库内相对路径，必须以 .md 结尾"},
                        {"content", "string", "Markdown 正文"},
                        {"mode", "string", "create（默认）/ append / overwrite"}},
                       {"path", "content"}));
  tools.push_back(Tool("notes_backlinks",
                       "查哪些笔记用 [[双链]] 指向了这一篇（入链），以及这一篇指向了谁（出链）。"
                       "用来顺着知识网络找上下文。",
                       {{"path", "string", "库内相对路径"}}, {"path"}));
  return tools;
}

// Chooses by exact, case-sensitive method name. Protocol failures go to *error, while a tool that
// ran and failed is still a *result, so the agent can read the reason and try again. Clearing
// *error first lets a caller reuse the variable.
void Dispatch(const Ctx& ctx, store::Store& st, Hub* hub, int64_t userID,
              const std::string& method, const ojson* params, ojson* result,
              std::optional<RPCError>* error) {
  *error = std::nullopt;
  if (method == "initialize") {
    // The client's parameters are not read: there is one protocol version.
    ojson caps = ojson::object();
    // An empty object announces the capability without any optional features; leaving the member
    // out would tell clients that there are no tools.
    caps["tools"] = ojson::object();
    ojson info = ojson::object();
    info["name"] = "larko-note";
    info["version"] = "1";
    ojson r = ojson::object();
    r["capabilities"] = std::move(caps);
    r["protocolVersion"] = std::string(kProtocolVersion);
    r["serverInfo"] = std::move(info);
    *result = std::move(r);
    return;
  }
  if (method == "tools/list") {
    ojson r = ojson::object();
    r["tools"] = Tools();
    *result = std::move(r);
    return;
  }
  if (method == "tools/call") {
    // Used when the call's arguments are absent or null, so that CallTool is handed a real object
    // in those cases too. Static, so the pointer to it stays valid.
    static const ojson kNoArgs = ojson::object();
    if (params == nullptr) {
      *error = RPCError{-32602, "参数不合法"};
      return;
    }
    Fields f(params);
    std::string name;
    const ojson* args = nullptr;
    // Guards the reads for params of another kind, such as an array, which the next test turns
    // into -32602. A name that is not a text clears ok() and ends there too; a missing name passes
    // on as an empty string.
    if (f.IsObjectOrNull()) {
      name = f.Str("name");
      args = f.Find("arguments");
    }
    if (!f.IsObjectOrNull() || !f.ok() || (args != nullptr && !args->is_null() && !args->is_object())) {
      *error = RPCError{-32602, "参数不合法"};
      return;
    }
    if (args == nullptr || args->is_null()) args = &kNoArgs;
    std::string text;
    // args may point into the caller's params, so that document must stay alive and unchanged
    // until the tool returns.
    Err e = CallTool(ctx, st, hub, userID, name, *args, &text);
    *result = e ? TextResult(e.message(), true) : TextResult(text, false);
    return;
  }
  // Prompts and resources are not among the announced capabilities, but a client that asks anyway
  // gets an empty list instead of -32601.
  if (method == "prompts/list") {
    ojson r = ojson::object();
    r["prompts"] = ojson::array();
    *result = std::move(r);
    return;
  }
  if (method == "resources/list") {
    ojson r = ojson::object();
    r["resources"] = ojson::array();
    *result = std::move(r);
    return;
  }
  *error = RPCError{-32601, "不支持的方法：" + method};
}

}  // namespace mcp

// Takes one POST through authentication, size check, parsing, envelope check and dispatch, in that
// order, so an unauthenticated caller gets the 401 whatever the body holds. After authentication,
// refusals are JSON-RPC errors sent with HTTP 200.
void Server::handleMCP(Request& r, Response& w) {
  try {
    int64_t userID = 0;
    if (!mcpAuth(*this, r, w, &userID)) return;  // the body stays unread

    // A default-constructed value is JSON null, the id JSON-RPC prescribes when the request's own
    // id could not be determined.
    static const ojson kNullID;
    const std::optional<mcp::RPCError> parseErr = mcp::RPCError{-32700, "JSON 解析失败"};
    // Oversize bodies were cut at the limit; what arrived is not the request.
    if (r.bodyTruncated || r.body.size() > mcp::kMaxBody) {
      writeRPC(w, kNullID, nullptr, parseErr);
      return;
    }
    // Exactly one JSON object: no trailing data, no batches.
    ojson doc;
    // The prefix parse applies the nesting cap and builds the tree; accept then reads the text
    // again as a whole. `{} {}` passes the first and fails the last, and a batch such as `[{}]`
    // fails is_object.
    if (!ParseJSONPrefix(r.body, &doc) || !doc.is_object() || !ojson::accept(r.body)) {
      writeRPC(w, kNullID, nullptr, parseErr);
      return;
    }
    Fields f(&doc);
    (void)f.Str("jsonrpc");  // read, not checked, but must be a text
    std::string method = f.Str("method");
    // id and params point into doc, so doc must outlive the dispatch and the reply.
    const ojson* id = f.Find("id");
    const ojson* params = f.Find("params");
    // Covers jsonrpc or method being of the wrong type, for example "method":5. The reply then
    // carries a null id even if the request had one.
    if (!f.ok()) {
      writeRPC(w, kNullID, nullptr, parseErr);
      return;
    }
    // Absent is not the same as null here: "id":null yields a pointer to a JSON null, so that
    // request runs and is answered with a null id.
    if (id == nullptr) {  // a notification: nothing runs, nothing is answered
      w.status = 202;
      w.body.clear();
      return;
    }
    ojson result;
    std::optional<mcp::RPCError> error;
    mcp::Dispatch(r.ctx, *st, hub, userID, method, params, &result, &error);
    writeRPC(w, *id, error ? nullptr : &result, error);
  } catch (const std::exception& e) {
    // The text may name internals: it goes to the log, not to the caller.
    LogLine(std::string("mcp: ") + e.what());
    // Sets the status and replaces the body, so a reply begun before the exception does not leak
    // through. This is the API's ordinary error object, not a JSON-RPC envelope.
    writeErr(w, 500, "internal", "服务器内部错误");
  }
}

}  // namespace pelnik::api

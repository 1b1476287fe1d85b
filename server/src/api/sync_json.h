// JSON views of the sync wire records (push, pull, history, trash) and the
// lenient integer readers of the sync query strings. The engine itself stays
// free of JSON.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.h"
#include "store/store.h"
#include "sync/engine.h"

namespace pelnik::api {

// One PushChange from a decoded object (Fields records a type mismatch).
sync::PushChange DecodePushChange(Fields& f);

// Members in declared order; zero or empty values left out as the wire
// format says (a blob hash is left out when absent or empty).
ojson PushResultJSON(const sync::PushResult& r);
ojson ChangeJSON(const sync::Change& c);
// The pull reply {"changes":[ChangeJSON...],"next_cursor":n} as DumpJSON
// writes it, built straight into text (the hot path of every sync).
std::string PullPageJSON(const std::vector<sync::Change>& page, int64_t next);
// The push reply {"results":[PushResultJSON...]} as DumpJSON writes it,
// built straight into text in one pass.
std::string PushResponseJSON(const std::vector<sync::PushResult>& results);
ojson HistoryVersionJSON(const store::Version& v);
// The trash entry of a row that has a blob hash.
ojson DeletedFileJSON(const store::DeletedFile& d);

// Base-10 signed 64-bit integer with an optional leading sign, digits only.
// kOk, kSyntax (not a number) or kRange (a number beyond 64 bits; *out then
// holds the nearest 64-bit bound).
enum class IntParse { kOk, kSyntax, kRange };
IntParse ParseInt64(std::string_view s, int64_t* out);

// Go's unicode.IsSpace semantics over UTF-8: removes Unicode white space at
// both ends; a byte sequence that is not valid UTF-8 stops the trim.
std::string TrimSpace(std::string_view s);

}  // namespace pelnik::api

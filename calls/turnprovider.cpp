// TurnProvider: call servers from the ICE request endpoint (see
// turnprovider.h).
#include "calls/turnprovider.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "http/http.h"
#include "util/crc.h"
#include "util/logs.h"

static const char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/60.0.3112.113 Safari/537.36";
static const char kFetchTimeKey[] = "fetchtime";

// ---- the answer ------------------------------------------------------------------

// The value of a quoted key: after the key's closing quote, spaces, then
// ":" or "=", spaces; a quoted value ends at its closing quote, an
// unquoted one at the next quote (or the end). False when the key is absent.
static bool find_value(const std::string &text, const char *key, size_t max, std::string *out) {
  std::string quoted = std::string("\"") + key + "\"";
  size_t at = 0;
  // Each match first moves `at` past the quoted key, so an occurrence followed by neither ':' nor
  // '=' is skipped and the scan goes on. Example: in {"a":"username","username":"x"} the first
  // "username" is followed by ',' and is passed over.
  while ((at = text.find(quoted, at)) != std::string::npos) {
    size_t p = at + quoted.size();
    at = p;
    while (p < text.size() && text[p] == ' ') p++;
    if (p >= text.size() || (text[p] != ':' && text[p] != '=')) continue;
    p++;
    while (p < text.size() && text[p] == ' ') p++;
    bool quoted_value = p < text.size() && text[p] == '"';
    if (quoted_value) p++;
    // An unquoted value ends at the next quote, usually the one opening the following key, so
    // trailing separators are cut below. Example: "lifetimeDuration": 86400,\n" gives "86400,\n",
    // trimmed to "86400".
    size_t end = text.find('"', p);
    if (end == std::string::npos) end = text.size();
    std::string v = text.substr(p, end - p);
    if (!quoted_value) {
      while (!v.empty() && (v.back() == ' ' || v.back() == ',' || v.back() == '}' || v.back() == '\n' ||
                            v.back() == '\r' || v.back() == ']'))
        v.pop_back();
    }
    *out = v.substr(0, max);
    return true;
  }
  return false;
}

static bool find_number(const std::string &text, const char *key, uint32_t *out) {
  // strtoul reads only leading digits, so "120s" gives 120 and a non-number gives 0, yet the key
  // still counts as found.
  std::string v;
  if (!find_value(text, key, 32, &v)) return false;
  *out = (uint32_t)strtoul(v.c_str(), nullptr, 10);
  return true;
}

// Every URL with this scheme that starts right after a quote.
static void collect(const std::string &text, const char *scheme, std::vector<std::string> *out) {
  std::string start = std::string("\"") + scheme;
  size_t at = 0;
  while ((at = text.find(start, at)) != std::string::npos) {
    // p skips only the opening quote, so the URL keeps its scheme.
    size_t p = at + 1;
    size_t end = text.find('"', p);
    if (end == std::string::npos) end = text.size();
    out->push_back(text.substr(p, std::min<size_t>(end - p, TURN_URL_MAX)));
    // Resuming at the closing quote keeps the same URL from being matched twice.
    at = end;
  }
}

bool ice_answer_parse(const char *data, size_t len, IceAnswer *out) {
  *out = IceAnswer();
  if (!data) return false;
  std::string text(data, len);
  // The schemes are looked for anywhere in the text, but collect takes only URLs right after a
  // quote, so a true result can still carry empty lists.
  if (text.find("stun:") == std::string::npos || text.find("turn:") == std::string::npos) return false;
  out->has_lifetime = find_number(text, "lifetimeDuration", &out->lifetime_s);
  out->has_fetchtime = find_number(text, kFetchTimeKey, &out->fetchtime);
  out->has_username = find_value(text, "username", TURN_FIELD_MAX, &out->username);
  out->has_credential = find_value(text, "credential", TURN_FIELD_MAX, &out->credential);
  collect(text, "stun:", &out->stun);
  collect(text, "turn:", &out->turn);
  return true;
}

// ---- the request ------------------------------------------------------------------

namespace {
// Reaches on_fetch_progress through userData: the string the answer grows in, and whether the
// answer was cut off.
struct FetchState {
  std::string *answer;
  bool too_long = false;
};
}  // namespace

static int on_fetch_progress(HttpRequest *r, int state, int, const char *data, int length) {
  FetchState *f = (FetchState *)r->userData;
  if (state == HTTP_STATE_RECEIVING && data && length > 0) {
    // Example: 8000 bytes held and a 500-byte chunk make 8500 > 8192, so the request is cancelled
    // and fails instead of yielding a truncated answer.
    if (f->answer->size() + (size_t)length > TURN_ANSWER_MAX) {
      f->too_long = true;
      return 1;  // cancels: the answer never grows past its buffer
    }
    f->answer->append(data, (size_t)length);
  }
  return 0;
}

int turn_fetch_https(const std::string &url, const std::string &body, const std::string &referer,
                     std::string *answer) {
  answer->clear();
  if (url.compare(0, 8, "https://") != 0) return -1;
  FetchState f;
  f.answer = answer;
  HttpRequest r;
  // Zeroing leaves every request field not set below at 0.
  memset(&r, 0, sizeof r);
  // The local copies give the request writable char pointers that live through the whole
  // http_request call. An empty referer is passed as null.
  std::string u = url, b = body, ref = referer, agent = kUserAgent;
  r.url = &u[0];
  r.postData = &b[0];
  r.postLength = (uint32_t)b.size();
  r.referer = ref.empty() ? nullptr : &ref[0];
  r.userAgent = &agent[0];
  r.headerTimeout = TURN_TIMEOUT_MS;
  r.readTimeout = TURN_TIMEOUT_MS;
  r.maxAttempts = 1;  // no redirect: the token goes to this endpoint only
  r.maxBodySize = TURN_ANSWER_MAX;
  r.onProgress = on_fetch_progress;
  r.userData = &f;
  r.callerOwned = 1;
  int rc = http_request(&r);
  // A client error, an oversized answer and a non-200 status all clear what was received, so the
  // caller never sees a partial answer.
  if (rc != 0 || f.too_long || r.status != 200) {
    LOGE("ICE request failed: status %d error %d", (int)r.status, (int)r.error);
    answer->clear();
    return -1;
  }
  return 0;
}

// ---- the provider -------------------------------------------------------------------

TurnProvider::TurnProvider(TurnProviderListener *listener, TurnFetch fetch)
    : listener_(listener), fetch_(std::move(fetch)) {
  // The default clock is wall time in whole seconds, cut to 32 bits.
  now_s_ = [] { return (uint32_t)time(nullptr); };
}

TurnProvider::~TurnProvider() {
  std::unique_lock<std::mutex> g(lock_);
  // closing_ stops turn_refresh from queuing and run_job from starting another pass; the wait then
  // covers a refresh already queued or running.
  closing_ = true;
  idle_.wait(g, [this] { return !queued_ && !running_; });
}

void TurnProvider::set_clock(std::function<uint32_t()> now_s) {
  std::lock_guard<std::mutex> g(lock_);
  now_s_ = std::move(now_s);
}

int TurnProvider::turn_add(const char *url, const char *query, const char *referer, uint64_t username,
                           const char *credential, int credential_len) {
  if (!url || !*url) return -1;
  std::string u = url, body = query ? query : "";
  size_t q = u.find('?');
  if (q != std::string::npos) {
    body = u.substr(q + 1);
    u.resize(q);
  }
  if (u.size() > TURN_URL_MAX || u.compare(0, 8, "https://") != 0) {
    LOGE("ICE request URL refused: not https or too long");
    return -1;
  }
  std::lock_guard<std::mutex> g(lock_);
  // The limit is checked under the same lock as the push, so the count cannot pass
  // TURN_ENTRIES_MAX.
  if (entries_.size() >= TURN_ENTRIES_MAX) return -1;
  Entry e;
  e.url = u;
  e.body = body;
  e.referer = referer ? referer : "";
  e.username = username;
  if (credential && credential_len > 0)
    e.credential.assign(credential, strnlen(credential, std::min<size_t>(credential_len, TURN_CREDENTIAL_MAX)));
  // The cache key comes from the URL without its query, so the same URL maps to the same settings
  // key in every run.
  e.cache_key = crc32_ieee(u.data(), u.size());
  // The generation tag lets store_back tell this entry from entries added after a turn_clear.
  e.generation = generation_;
  entries_.push_back(e);
  return 0;
}

int TurnProvider::turn_count() {
  std::lock_guard<std::mutex> g(lock_);
  return (int)entries_.size();
}

void TurnProvider::turn_clear() {
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
  // Bumping the generation makes stale the copies held by a refresh in flight, so store_back drops
  // their results.
  generation_++;
}

int TurnProvider::failures(int i) {
  std::lock_guard<std::mutex> g(lock_);
  return i >= 0 && i < (int)entries_.size() ? (int)entries_[i].failures : -1;
}

bool TurnProvider::wait_idle(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return idle_.wait_for(g, std::chrono::milliseconds(ms), [this] { return !queued_ && !running_; });
}

int TurnProvider::turn_refresh() {
  std::lock_guard<std::mutex> g(lock_);
  if (closing_) return -1;
  // A request made while a refresh is queued or running is only recorded. run_job then makes one
  // more pass, however many requests came.
  if (queued_ || running_) {
    again_ = true;
    return 0;
  }
  queued_ = true;
  if (http_run_on_worker(run_job, this) != 0) {
    // No worker will clear queued_ now, so it is reset here; otherwise every later turn_refresh
    // would only set again_.
    queued_ = false;
    return -1;
  }
  return 0;
}

void TurnProvider::run_job(void *self) {
  TurnProvider *t = (TurnProvider *)self;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(t->lock_);
      // again_ is reset before the pass reads the entries, so requests already made are covered by
      // it. A turn_refresh arriving later sees running_ and sets again_ for one more pass.
      t->queued_ = false;
      if (t->closing_) break;
      t->running_ = true;
      t->again_ = false;
    }
    t->turn_refresh_now();
    std::lock_guard<std::mutex> g(t->lock_);
    t->running_ = false;
    if (!t->again_ || t->closing_) break;
  }
  // Last: once idle is told, the destructor may free the provider.
  std::lock_guard<std::mutex> g(t->lock_);
  t->idle_.notify_all();
}

bool TurnProvider::report(const Entry &e, const std::string &answer, bool fetched) {
  IceAnswer a;
  if (!ice_answer_parse(answer.data(), answer.size(), &a)) return false;
  std::string user = a.has_username ? a.username : std::to_string(e.username);
  // Without a user name in the answer, the entry's number is written in decimal (12345 gives
  // "12345"). Its credential is used only when that number is non-zero; otherwise the credential
  // is empty.
  std::string credential = a.has_credential ? a.credential : (e.username ? e.credential : std::string());
  // Which servers a call was given, and whether the endpoint was asked; the
  // credential stays out of the log.
  std::string urls;
  for (const std::string &url : a.stun) urls += (urls.empty() ? "" : " ") + url;
  for (const std::string &url : a.turn) urls += (urls.empty() ? "" : " ") + url;
  LOGI("ICE servers %s %s: %s (TURN user %s)", fetched ? "fetched from" : "cached for", e.url.c_str(),
       urls.c_str(), user.c_str());
  // All STUN servers are reported before any TURN server, each list in answer order.
  for (const std::string &url : a.stun) listener_->on_ice_server(ICE_STUN, url.c_str(), nullptr, nullptr);
  for (const std::string &url : a.turn)
    listener_->on_ice_server(ICE_TURN, url.c_str(), user.c_str(), credential.c_str());
  return true;
}

void TurnProvider::refresh_entry(Entry *e, uint32_t now) {
  std::string name = "icecache_" + std::to_string(e->cache_key);
  // The store is asked only when memory holds no answer: on an entry's first refresh in a run, or
  // after an expiry or an unusable answer.
  if (e->answer.empty()) {
    char *stored = nullptr;
    // Whatever the store answers (a count of rows, or 0), a value is one.
    listener_->load_value(name.c_str(), &stored);
    if (stored) e->answer = stored;
    free(stored);
  }
  if (!e->answer.empty()) {
    IceAnswer a;
    ice_answer_parse(e->answer.data(), e->answer.size(), &a);
    // Example: fetchtime 1000 and lifetime 120 expire at now 1121 (1120 < 1121), but the answer is
    // still used at 1120. A lifetime of 0 never expires, and an answer without a fetchtime counts
    // as fetched now. The sum is taken in 64 bits, so it cannot wrap.
    uint32_t lifetime = a.has_lifetime ? a.lifetime_s : (uint32_t)TURN_LIFETIME_DEFAULT_S;
    uint32_t fetched = a.has_fetchtime ? a.fetchtime : now;
    if (lifetime && (uint64_t)fetched + lifetime < now) {
      e->answer.clear();
      // Deleting the stored copy keeps later runs from loading the expired answer.
      listener_->save_value(name.c_str(), nullptr);
    } else if (report(*e, e->answer, false)) {
      return;
    } else {
      e->answer.clear();
    }
  }
  // An entry is skipped only from the third failure in a row, for 300 s after the last failure:
  // failed_at 1000 skips until 1299 and retries at 1300. If the clock went back, the unsigned
  // difference wraps and the entry is tried.
  if (e->failures > TURN_FAILURES_MAX && now - e->failed_at < TURN_RETRY_AFTER_S) return;
  std::string answer;  // filled from empty on every fetch
  if (fetch_(e->url, e->body, e->referer, &answer) == 0 && report(*e, answer, true)) {
    // The fetch time is appended as a quoted key, so find_value reads it back as fetchtime on the
    // next refresh or run.
    e->answer = answer + "\n\"" + kFetchTimeKey + "\":\"" + std::to_string(now) + "\"\n";
    e->failures = 0;
    listener_->save_value(name.c_str(), e->answer.c_str());
    return;
  }
  // A failed request and an answer that report rejects both count here.
  e->failures++;
  e->failed_at = now;
}

void TurnProvider::store_back(const Entry &e) {
  std::lock_guard<std::mutex> g(lock_);
  // An entry copied before a turn_clear is discarded, even when an entry with the same URL was
  // added since.
  if (e.generation != generation_) return;  // cleared meanwhile
  for (Entry &mine : entries_) {
    if (mine.cache_key == e.cache_key && mine.generation == e.generation) {
      mine.answer = e.answer;
      mine.failures = e.failures;
      mine.failed_at = e.failed_at;
      return;
    }
  }
}

void TurnProvider::turn_refresh_now() {
  std::vector<Entry> work;
  uint32_t now;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The entries are copied and the clock is read under the lock. The lock is then released, so
    // requests and listener calls run without it, and all entries share one now.
    work = entries_;
    now = now_s_();
  }
  for (Entry &e : work) {
    refresh_entry(&e, now);
    store_back(e);
  }
  // The end marker is sent once per refresh, even when no entry reported a server.
  listener_->on_ice_server(ICE_END, nullptr, nullptr, nullptr);
}

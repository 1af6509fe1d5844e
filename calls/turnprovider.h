// TurnProvider: the call servers (STUN and TURN URLs with credentials) from
// the service's ICE request endpoint, for engines whose login gave no TURN
// host but an ICE request URL.
//
// Up to TURN_ENTRIES_MAX entries, one per request URL. A refresh walks them:
// an entry with a cached answer that has not expired reports its servers
// from the cache; otherwise it posts its request (the query, which holds
// the user's access token) and, when the answer is usable, keeps it in
// memory and in the engine's key-value settings ("icecache_<crc32 of the
// URL>", the answer followed by a fetchtime line) so that later calls and
// later runs reuse it until it expires. Every server goes to the listener
// (kind 1 STUN, 2 TURN), then one end of list (kind 0) per refresh.
//
// The answer is scanned as text, not parsed as JSON (see ice_answer_parse):
// it must name both a "stun:" and a "turn:" server.
//
// Where the token goes: a request URL is accepted only with https, the
// request is made with the HTTP client's certificate checks on, and no
// redirect is followed, so the query reaches the configured endpoint and
// nothing else.
//
// Failures: a failed or unusable fetch counts one failure on its entry; a
// usable one resets the count. An entry with more than TURN_FAILURES_MAX
// failures in a row is skipped until TURN_RETRY_AFTER_S have passed since
// its last failure, then tried again: a service that was down for a while
// does not switch TURN off for the rest of the run.
//
// Threads: turn_refresh only queues the refresh on the HTTP workers; the
// refresh itself (requests, listener calls) runs there, one at a time.
// lock_ guards the entries and the flags below it; it is never held across
// a request or a listener call. The destructor waits until no refresh is
// queued or running (a request is bounded by its timeouts), so the
// listener is not called once the provider is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Implemented by the engine: the servers go to the call module, the values
// to the application layer's settings store (without one, both value calls
// fail and nothing is cached).
class TurnProviderListener {
 public:
  virtual ~TurnProviderListener() {}
  // kind 1 STUN, 2 TURN, 0 the end of the list (all texts null).
  virtual int on_ice_server(int kind, const char *url, const char *username, const char *credential) = 0;
  // Stores a text value; a null value deletes the key.
  virtual int save_value(const char *name, const char *value) = 0;
  // A heap copy of the value into *out (the caller frees it), which stays
  // null when there is none.
  virtual int load_value(const char *name, char **out) = 0;
};

enum : uint32_t {
  TURN_ENTRIES_MAX = 4,
  TURN_URL_MAX = 255,
  TURN_CREDENTIAL_MAX = 32,
  TURN_FIELD_MAX = 127,          // user name and credential read from an answer
  TURN_ANSWER_MAX = 8192,        // a longer answer is a failure
  TURN_LIFETIME_DEFAULT_S = 120,
  TURN_FAILURES_MAX = 2,
  TURN_RETRY_AFTER_S = 300,
  TURN_TIMEOUT_MS = 30000,
};

enum : int {
  ICE_END = 0,
  ICE_STUN = 1,
  ICE_TURN = 2,
};

// What an answer says.
struct IceAnswer {
  bool has_lifetime = false, has_fetchtime = false, has_username = false, has_credential = false;
  uint32_t lifetime_s = 0, fetchtime = 0;
  std::string username, credential;
  std::vector<std::string> stun, turn;  // in the order they appear
};

// Scans an answer: both "stun:" and "turn:" must occur, else false. A key
// is found by its quoted name, its value follows after spaces and ":" or
// "="; a quoted value ends at its closing quote, an unquoted one at the
// next quote. URLs start with "stun:" or "turn:" right after a quote and
// end at the next quote ("turns:" URLs are not taken); at most
// TURN_URL_MAX characters of a URL and TURN_FIELD_MAX of a user name or
// credential are kept.
bool ice_answer_parse(const char *text, size_t len, IceAnswer *out);

// The request: POST `body` (form) to `url` with the referer; 0 with the
// answer, or -1. Replaced in tests that need no network.
typedef std::function<int(const std::string &url, const std::string &body, const std::string &referer,
                          std::string *answer)>
    TurnFetch;
int turn_fetch_https(const std::string &url, const std::string &body, const std::string &referer,
                     std::string *answer);

class TurnProvider {
 public:
  explicit TurnProvider(TurnProviderListener *listener, TurnFetch fetch = turn_fetch_https);
  ~TurnProvider();
  TurnProvider(const TurnProvider &) = delete;
  TurnProvider &operator=(const TurnProvider &) = delete;

  // Adds an entry: the URL (a query after "?" becomes the body instead of
  // `query`), the referer, the default user name (a number, written in
  // decimal) and credential (at most 32 characters). 0, or -1 when the URL
  // is empty, not https, too long, or TURN_ENTRIES_MAX entries exist.
  int turn_add(const char *url, const char *query, const char *referer, uint64_t username,
               const char *credential, int credential_len);
  // Queues a refresh of every entry on the HTTP workers; 0, or -1 when it
  // could not be queued. A refresh asked while one is queued or running is
  // run once more after it.
  int turn_refresh();
  // Runs one refresh on the calling thread.
  void turn_refresh_now();
  int turn_count();
  // Drops every entry (a new ICE request URL came with the login).
  void turn_clear();
  // Waits until no refresh is queued or running; false after `ms`.
  bool wait_idle(int ms);
  // Failures counted on entry `i` (-1 without it).
  int failures(int i);
  // The clock (seconds since the epoch); tests move it.
  void set_clock(std::function<uint32_t()> now_s);

 private:
  struct Entry {
    std::string url, body, referer;
    uint64_t username = 0;
    std::string credential;
    std::string answer;   // the cached answer with its fetchtime line, or empty
    uint32_t cache_key = 0;
    uint32_t failures = 0;
    uint32_t failed_at = 0;
    uint64_t generation = 0;  // turn_clear makes the old entries stale
  };

  static void run_job(void *self);
  // Refreshes one entry (a copy, updated in place); whether servers were reported.
  void refresh_entry(Entry *e, uint32_t now);
  bool report(const Entry &e, const std::string &answer, bool fetched);
  void store_back(const Entry &e);

  TurnProviderListener *listener_;
  TurnFetch fetch_;
  std::mutex lock_;
  std::condition_variable idle_;
  std::vector<Entry> entries_;          // lock_
  uint64_t generation_ = 0;             // lock_
  bool queued_ = false, running_ = false, again_ = false;  // lock_
  bool closing_ = false;                // lock_
  std::function<uint32_t()> now_s_;     // set before use
};

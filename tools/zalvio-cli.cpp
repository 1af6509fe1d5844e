// zalvio-cli: a command-line client of the messaging service, written
// against the public interface alone (zalvio.h and libzalvio.so), as any
// application would be.
//
// One process is one user on one device: the library keeps one engine per
// process. Every command sets the engine up the same way (data directory,
// token, database, server, trusted CA), does its one job and stops the
// engine again. Commands that talk to the service first wait until the
// engine is logged in, so that an unreachable service or a refused token is
// reported as what it is instead of as a message that never leaves.
//
// Output. The library writes its diagnostics to standard output from the
// moment it is loaded. The client keeps standard output for its own lines:
// before any library initialiser runs, descriptor 1 is set aside for the
// client and replaced by /dev/null (or by the --log file). Errors go to
// standard error as one sentence; the exit code says what kind (see usage).
//
// Texts from the network are printed with control characters escaped, so
// that a peer cannot drive the reader's terminal.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zalvio.h"
#include "zalvio_call.h"

// Exit codes, documented in the usage text.
enum {
  EXIT_OK = 0,
  EXIT_FAILED = 1,
  EXIT_USAGE = 2,
  EXIT_UNREACHABLE = 3,
  EXIT_TOKEN = 4,
  EXIT_UNKNOWN_PEER = 5,
  EXIT_TIMEOUT = 6,
  EXIT_LOCAL = 7,
};

enum { CLI_RETRY_EVERY_S = 4 };  // while connections fail: ask the engine to try again
enum { CLI_PREVIEW_WAIT_S = 35 };  // a preview fetch ends within 30 s

// Statuses of a sent message that the service reports as failures.
// Flag of a message that arrived end-to-end encrypted.
static const uint64_t FLAG_ARRIVED_ENCRYPTED = 0x80;

// An end-to-end protection state in words.
static const char *protection_name(int state) {
  switch (state) {
    case 0: return "no keys yet";
    case 1: return "active";
    case 2: return "off (the peer does not protect)";
    case 3: return "active; the peer's identity key changed";
    case 128: return "failed";
    case 129: return "identity check failed";
    case 130: return "failed (a key was sent twice)";
    default: return "unknown";
  }
}

enum {
  CLI_STATUS_UNKNOWN_PEER = 131,
  CLI_STATUS_EXPIRED = 132,
};

static const char USAGE[] =
    "usage: zalvio-cli [options] COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  send PEER TEXT     send one message; waits until the service has it\n"
    "  send PEER --file PATH [TEXT]  send a file (a photo gets a thumbnail), with an\n"
    "                     upload progress bar; needs --storage\n"
    "  listen             print incoming messages and status changes as they happen\n"
    "  history PEER       the stored conversation with PEER, page by page, newest first\n"
    "  conversations      every conversation: its latest message and unread count, and\n"
    "                     its end-to-end protection once keys were met\n"
    "  delete PEER ID     delete one message (ID from history --ids) here and on your\n"
    "                     other devices; --everyone also from PEER's (your own messages\n"
    "                     of the last 30 minutes)\n"
    "  delete-conversation PEER  delete the conversation here and on your other\n"
    "                     devices; --before TIME only what is older (seconds since 1970)\n"
    "  block PEER         PEER's messages and calls no longer reach you (never stored,\n"
    "                     not even after unblock); PEER is told; --server to tell it now\n"
    "  unblock PEER       let PEER's messages and calls through again\n"
    "  blocked            the peers you block\n"
    "  chat PEER          interactive: every line you type is sent to PEER; messages\n"
    "                     and receipts appear as they arrive, with the peer's typing and\n"
    "                     online state; the line /typing tells the peer you are typing;\n"
    "                     end with Ctrl-D\n"
    "  get URL            download an http or https URL into a file, with a progress bar;\n"
    "                     after Ctrl-C, the same command again resumes where it stopped\n"
    "  preview TEXT       the link preview of the first http or https link in TEXT (or\n"
    "                     of a URL): title, description, site and picture\n"
    "  call PEER          call PEER and show the call as it goes (ringing, connected\n"
    "                     with the time, ended with the reason)\n"
    "  answer             wait for a call, answer it and show it the same way\n"
    "                     during a call, type hangup (or press Ctrl-C) to end it\n"
    "                     (calls carry no sound here: a stand-in media engine)\n"
    "  calls PEER         the call log with PEER: missed, incoming and outgoing calls\n"
    "  group create NAME MEMBER...  a new group of you and the members (addresses);\n"
    "                     prints its #N once every member can see it\n"
    "  group add #N MEMBER...   group remove #N MEMBER...   group leave #N\n"
    "                     change a group; every member's devices follow\n"
    "  profile set-name NAME  your display name, for your devices and your groups\n"
    "  profile show PEER  the name PEER (or a group #N, with its members) is known by\n"
    "  conference GROUP   join the group call of GROUP (e.g. #77): publish your stream,\n"
    "                     receive the others', and show who comes and goes; type leave\n"
    "                     (or press Ctrl-C) to leave (no sound here either)\n"
    "  fingerprint PEER   the end-to-end fingerprint of your conversation with PEER and\n"
    "                     its protection state; compare it with the peer's by voice\n"
    "  certificate FILE   write your end-to-end certificate (no private key) to FILE,\n"
    "                     for your peers to pin\n"
    "  pin PEER FILE      pin PEER's identity to the certificate PEER gave you and agree\n"
    "                     keys with PEER at once (protection is switched on for it)\n"
    "PEER is a user's address, e.g. u1002, or #N for group N (e.g. #77).\n"
    "\n"
    "options:\n"
    "  --server HOST:PORT the messaging service (send, listen, chat)\n"
    "  --token TOKEN      your access token\n"
    "  --token-file FILE  read the access token from FILE instead\n"
    "  --data DIR         where your messages are kept (default: the library's, ~/.zalvio)\n"
    "  --ca FILE          trust this CA certificate (PEM) for the service's certificate\n"
    "  --storage URL      the storage endpoint files are uploaded to and downloaded from\n"
    "  --app NAME         the application name your token was issued for, if any\n"
    "  --timeout SECONDS  how long to wait for the service (default 10)\n"
    "  --log FILE         append the library's diagnostics to FILE\n"
    "  --e2e              protect one-to-one messages end to end (send, listen, chat)\n"
    "  --help             this text\n"
    "  --                 what follows is not an option (a TEXT starting with --)\n"
    "send:    --wait-delivered   also wait until the peer's device has the message\n"
    "listen:  --count N          stop after N incoming messages\n"
    "         --for SECONDS      stop after that long (default: until Ctrl-C)\n"
    "call, answer: --for SECONDS hang up after that long connected\n"
    "conference: --for SECONDS   leave after that long\n"
    "history: --page N           messages per page (default 20)\n"
    "         --oldest-first     page from the first message on\n"
    "         --ids              show each message's ID (for delete)\n"
    "conversations: --online     connect and show who is online (needs --server)\n"
    "get:     -o FILE            where to save (default: the URL's last name; --ca applies)\n"
    "preview: -o FILE            also save the page's picture there (--ca applies)\n"
    "\n"
    "exit codes:\n"
    "  0  done\n"
    "  1  the message failed (refused by the library or the service)\n"
    "  2  bad command line\n"
    "  3  the service cannot be reached (wrong address, not running, certificate not trusted)\n"
    "  4  the access token was refused (malformed, unknown or revoked), or this user\n"
    "     was signed out because it signed in on another device\n"
    "  5  unknown peer: the service has no user with that address\n"
    "  6  timed out (the service did not take or deliver the message in time,\n"
    "     or listen --count saw fewer messages)\n"
    "  7  local data: the data directory or the database cannot be used\n";

// ---- output ------------------------------------------------------------

static int g_out_fd = -1;

static void set_stdout_aside(int, char **, char **) {
  g_out_fd = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    close(null_fd);
  }
}

// Runs before the initialisers of the shared libraries (the executable's
// preinit array comes first), so even the library's load line misses the
// client's output.
typedef void (*PreinitFunction)(int, char **, char **);
__attribute__((section(".preinit_array"), used)) static const PreinitFunction g_preinit =
    set_stdout_aside;

static FILE *g_out = nullptr;
static std::mutex g_out_lock;

static void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *format, ...) {
  std::lock_guard<std::mutex> guard(g_out_lock);
  va_list args;
  va_start(args, format);
  vfprintf(g_out, format, args);
  va_end(args);
  fflush(g_out);
}

static int fail(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
static int fail(int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs("zalvio-cli: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  return code;
}

// A text as it may be shown on a terminal: control characters (C0, DEL and
// the C1 range) escaped; bytes of invalid UTF-8 escaped one by one.
static std::string printable(const char *text) {
  if (!text) return std::string();
  bool valid = ZalvioIsUTF8(text, 0) == 1;
  std::string out;
  char hex[8];
  for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
    unsigned char c = *p;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !valid)) {
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F) {
      snprintf(hex, sizeof hex, "\\u%04x", p[1]);
      out += hex;
      p++;
    } else {
      out += (char)c;
    }
  }
  return out;
}

static std::string clock_now() {
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char text[16];
  strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

// "[09:07:03]" from the message's own time (with the date when asked), or
// the local clock when the message carries none.
static std::string stamp(ZalvioMessage &m, bool with_date) {
  ZalvioDateTime *when = m.timestamp ? m.getTimestampObject() : nullptr;
  const char *date = when && with_date ? when->getDate(0) : nullptr;
  const char *time_text = when ? when->getTime(1) : nullptr;
  std::string s = "[";
  if (date) s += std::string(date) + " ";
  s += time_text ? time_text : clock_now();
  return s + "]";
}

// A text the service will carry: UTF-8 without control characters other
// than tab and line breaks.
static bool sendable(const std::string &text) {
  return !text.empty() && ZalvioIsUTF8(text.c_str(), (uint32_t)text.size()) == 1 &&
         strlen(text.c_str()) == text.size();
}

static std::string body(ZalvioMessage &m) {
  if (m.isDeleted()) return "(deleted)";
  const char *text = m.getMessage();
  if (text && *text) return printable(text);
  // A plain message's text arrives as its raw body.
  MessageData *data = m.getData();
  if (data && data->length) {
    std::string raw((const char *)data->data, data->length);
    if (sendable(raw)) return printable(raw.c_str());
    return "(" + std::to_string(data->length) + " bytes of data)";
  }
  return "";
}

// A message's file as the reader sees it: where it is saved and its
// thumbnail, then whether it arrived.
static std::string attachment(ZalvioMessage &m) {
  MessageFile *f = m.getFile();
  if (!f || (!f->path && !f->url)) return "";
  if (!f->path && m.getTitle()) {  // a link's preview
    std::string s = " [preview \"" + printable(m.getTitle()) + "\"";
    if (f->thumbnailLength) s += ", thumbnail " + std::to_string(f->thumbnailLength) + " bytes";
    return s + "]";
  }
  std::string s = " [file";
  if (f->path) s += " " + printable(f->path);
  if (f->size) s += ", " + std::to_string(f->size) + " bytes";
  if (f->thumbnailLength) s += ", thumbnail " + std::to_string(f->thumbnailLength) + " bytes";
  int progress = m.getTransferProgress();
  if (progress == 100) s += ", saved";
  else if (progress < 0) s += ", failed";
  return s + "]";
}

static bool failed_status(int status) { return (status & ZALVIO_STATUS_FAILED_BIT) != 0; }

static const struct {
  int status;
  const char *name;
} STATUS_NAMES[] = {
    {ZALVIO_STATUS_OUTBOX, "waiting to be sent"},
    {ZALVIO_STATUS_SENT, "sent"},
    {ZALVIO_STATUS_DELIVERED, "delivered"},
    {ZALVIO_STATUS_READ, "read"},
    {ZALVIO_STATUS_UNREAD, "unread"},
    {ZALVIO_STATUS_RECEIVED, "read"},
    {CLI_STATUS_UNKNOWN_PEER, "failed: no such user"},
    {CLI_STATUS_EXPIRED, "failed: expired before delivery"},
};

static std::string status_name(int status) {
  for (const auto &s : STATUS_NAMES)
    if (s.status == status) return s.name;
  if (failed_status(status)) return "failed (status " + std::to_string(status) + ")";
  return "status " + std::to_string(status);
}

static std::string conversation_name(ZalvioMessage &m) {
  if (m.groupid) return "group " + std::to_string(m.groupid);
  return m.peer ? printable(m.peer) : "?";
}

// ---- command line ------------------------------------------------------

struct Options {
  std::string server, token, token_file, data, ca, log, app, output;
  std::string file, storage;  // send --file; the storage endpoint
  int timeout_s = 10;
  std::string command;
  std::vector<std::string> args;
  bool wait_delivered = false;
  long count = -1;  // listen
  long for_s = -1;  // listen
  long page = 20;   // history
  bool oldest_first = false;
  bool online = false;
  bool e2e = false;
  bool ids = false;       // history
  bool everyone = false;  // delete
  long before = 0;        // delete-conversation
};

static bool parse_number(const char *text, long min, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || !end || *end || end == text || v < min) return false;
  *out = v;
  return true;
}

// 0, or an exit code (usage printed or an error said).
static int parse_options(int argc, char **argv, Options *o) {
  struct Text {
    const char *name;
    std::string *value;
  } texts[] = {{"--server", &o->server}, {"--token", &o->token}, {"--token-file", &o->token_file},
               {"--data", &o->data},     {"--ca", &o->ca},       {"--log", &o->log},
               {"--app", &o->app},       {"--file", &o->file},   {"--storage", &o->storage}};
  struct Number {
    const char *name;
    long min;
    long *value;
  } numbers[] = {{"--count", 1, &o->count}, {"--for", 1, &o->for_s}, {"--page", 1, &o->page},
                 {"--before", 1, &o->before}};
  bool options_end = false;  // after "--" everything is an argument
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (!options_end && !strcmp(a, "--")) {
      options_end = true;
      continue;
    }
    if (!options_end && (!strcmp(a, "--help") || !strcmp(a, "-h"))) {
      say("%s", USAGE);
      exit(EXIT_OK);
    }
    if (!options_end && (!strcmp(a, "-o") || !strcmp(a, "--output"))) {
      if (i + 1 >= argc) return fail(EXIT_USAGE, "%s needs a file name (see --help)", a);
      o->output = argv[++i];
      continue;
    }
    if (options_end || strncmp(a, "--", 2) != 0) {
      if (o->command.empty())
        o->command = a;
      else
        o->args.push_back(a);
      continue;
    }
    if (!strcmp(a, "--wait-delivered")) {
      o->wait_delivered = true;
      continue;
    }
    if (!strcmp(a, "--e2e")) {
      o->e2e = true;
      continue;
    }
    if (!strcmp(a, "--online")) {
      o->online = true;
      continue;
    }
    if (!strcmp(a, "--oldest-first")) {
      o->oldest_first = true;
      continue;
    }
    if (!strcmp(a, "--ids")) {
      o->ids = true;
      continue;
    }
    if (!strcmp(a, "--everyone")) {
      o->everyone = true;
      continue;
    }
    if (i + 1 >= argc) return fail(EXIT_USAGE, "%s needs a value (see --help)", a);
    const char *value = argv[++i];
    bool known = false;
    for (const Text &t : texts) {
      if (strcmp(a, t.name)) continue;
      *t.value = value;
      known = true;
    }
    for (const Number &n : numbers) {
      if (strcmp(a, n.name)) continue;
      if (!parse_number(value, n.min, n.value))
        return fail(EXIT_USAGE, "%s wants a whole number of at least %ld, not '%s'", a, n.min,
                    value);
      known = true;
    }
    if (!strcmp(a, "--timeout")) {
      long t;
      if (!parse_number(value, 1, &t) || t > 3600)
        return fail(EXIT_USAGE, "--timeout wants seconds from 1 to 3600, not '%s'", value);
      o->timeout_s = (int)t;
      known = true;
    }
    if (!known) return fail(EXIT_USAGE, "unknown option %s (see --help)", a);
  }
  return 0;
}

static bool read_token_file(const std::string &path, std::string *token) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return false;
  char line[1024];
  bool ok = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!ok) return false;
  line[strcspn(line, "\r\n")] = 0;
  *token = line;
  return !token->empty();
}

// "12 s ago", "5 min ago", "3 h ago", "2 days ago".
static std::string ago(int seconds) {
  if (seconds < 2) return "just now";
  if (seconds < 120) return std::to_string(seconds) + " s ago";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 172800) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " days ago";
}

// "#77" names group 77; anything else is an address (group 0).
static uint32_t group_of(const std::string &peer) {
  if (peer.size() < 2 || peer[0] != '#') return 0;
  char *end = nullptr;
  unsigned long gid = strtoul(peer.c_str() + 1, &end, 10);
  return *end == 0 && gid > 0 && gid <= 0xFFFFFFFFul ? (uint32_t)gid : 0;
}

// The address of a one-to-one PEER, null for a group.
static const char *address_of(const std::string &peer) {
  return group_of(peer) ? nullptr : peer.c_str();
}

// ---- the listener ------------------------------------------------------

// What the engine reports, for the command that waits on it and for the
// reader. Callbacks run on the engine thread (and on the sending thread for
// the echo of a send); everything shared is under `lock`.
class Client : public ZalvioListener {
 public:
  // What the reader sees as it happens: nothing, the statuses of this
  // run's own messages, or everything.
  enum Show { SHOW_NOTHING, SHOW_OWN_STATUS, SHOW_EVERYTHING };

  std::mutex lock;
  std::condition_variable changed;
  std::atomic<int> show{SHOW_NOTHING};
  Zalvio *engine = nullptr;
  std::string greeting;  // added to the first "online" line
  int connection = 0;
  bool ever_online = false;
  bool token_refused = false;
  bool signed_out = false;
  bool connect_failed = false;
  int failures = 0;  // connections that failed this run
  long incoming = 0;
  std::map<uint64_t, int> sent_status;  // messages this run sent: their latest status
  std::map<uint64_t, std::string> sent_text;
  std::map<uint64_t, int> file_outcome;  // this run's uploads: 100 or -1 once ended
  std::set<uint64_t> previewed;          // this run's messages whose preview step ended

  int onMessage(ZalvioMessage &m) override { return message(m, false); }
  int onMessageUpdate(ZalvioMessage &m) override { return message(m, true); }

  // Each callback shows its line before it records what happened: the
  // command waiting for that record may end the process at once.
  int onMessageStatus(ZalvioMessage &m) override {
    bool own;
    std::string what;
    {
      std::lock_guard<std::mutex> guard(lock);
      auto it = sent_status.find(m.id);
      own = it != sent_status.end();
      // The service may acknowledge the bundle after it reported that the
      // message cannot be delivered; the failure is what counts.
      if (own && failed_status(it->second) && !failed_status(m.status)) return 0;
      auto text = sent_text.find(m.id);
      what = text != sent_text.end() ? "\"" + text->second + "\"" : "#" + std::to_string(m.id);
    }
    // A group message is delivered and read once every member has it;
    // before, each member's report names the member.
    std::string partial;
    if ((m.statusFlags & 1) && m.peer && m.peer[0])
      partial = (m.status == ZALVIO_STATUS_READ ? " by " : " to ") + printable(m.peer);
    if (show == SHOW_EVERYTHING || (own && show == SHOW_OWN_STATUS))
      say("[%s] %s to %s: %s%s\n", clock_now().c_str(), what.c_str(), conversation_name(m).c_str(),
          status_name(m.status).c_str(), partial.c_str());
    if (own) {
      std::lock_guard<std::mutex> guard(lock);
      sent_status[m.id] = m.status;
    }
    changed.notify_all();
    return 0;
  }

  int onConnectionStatus(int status) override {
    // The first login is announced before the command goes on (it waits
    // for ever_online) and before what the service kept for this user
    // arrives.
    bool first;
    {
      std::lock_guard<std::mutex> guard(lock);
      first = status == ZALVIO_ONLINE && !ever_online;
    }
    if (first && show == SHOW_EVERYTHING)
      say("[%s] -- online as %s%s\n", clock_now().c_str(), engine->getAddress(), greeting.c_str());
    bool report;
    {
      std::lock_guard<std::mutex> guard(lock);
      report = ever_online && status != connection && status != ZALVIO_STOPPED &&
               (status == ZALVIO_ONLINE || connection == ZALVIO_ONLINE);
      connection = status;
      if (status == ZALVIO_ONLINE) ever_online = true;
      if (status == ZALVIO_AUTH_FAILED) token_refused = true;
      if (status == ZALVIO_SIGNED_OUT) signed_out = true;
      if (status == ZALVIO_CONNECT_FAILED || status == ZALVIO_SERVER_DOWN ||
          status == ZALVIO_NO_NETWORK) {
        connect_failed = true;
        failures++;
      }
    }
    changed.notify_all();
    if (report && show == SHOW_EVERYTHING)
      say("[%s] -- %s\n", clock_now().c_str(),
          status == ZALVIO_ONLINE ? "online again" : "connection lost, reconnecting");
    return 0;
  }

  // The peer's typing and online state, as it changes.
  int onPresence(ZalvioPresence &p) override {
    if (show != SHOW_EVERYTHING || !p.peer) return 0;
    std::string who = printable(p.peer);
    if (p.groupid) who += " in group " + std::to_string(p.groupid);
    if (p.isTyping()) say("[%s] %s is typing...\n", clock_now().c_str(), who.c_str());
    if (p.isTypingStopped()) say("[%s] %s stopped typing\n", clock_now().c_str(), who.c_str());
    if (p.isOnline()) say("[%s] -- %s is online\n", clock_now().c_str(), who.c_str());
    if (p.isOffline()) {
      int seen = engine->getLastSeen(p.peer);
      say("[%s] -- %s is offline%s\n", clock_now().c_str(), who.c_str(),
          seen >= 0 ? (", last seen " + ago(seen)).c_str() : "");
    }
    return 0;
  }
  int onEndToEndEncryption(const char *peer, int status) override {
    if (show == SHOW_EVERYTHING && peer)
      say("[%s] -- end-to-end with %s: %s\n", clock_now().c_str(), printable(peer).c_str(),
          protection_name(status));
    return 0;
  }

 private:
  int message(ZalvioMessage &m, bool update) {
    bool mine = !m.isIncoming();
    // The moving file of a message: a progress bar for this run's upload,
    // one line when a received file is in place or failed.
    if (update && m.hasFileTransfer() && m.getTransferProgress() >= 0 && m.getTransferProgress() < 100) {
      if (mine && knows(m.id)) upload_bar(m.getTransferProgress());
      return 0;
    }
    MessageFile *f = m.getFile();
    if (update && mine && knows(m.id) && !(f && f->path)) {
      // Held for its link's preview: it left with this one, or with none.
      if (m.getTitle() || (f && f->url))
        say("preview: \"%s\" %s (link %s, thumbnail %u bytes)\n", printable(m.getTitle()).c_str(),
            printable(m.getSubtitle()).c_str(), printable(f ? f->url : "").c_str(),
            f ? (unsigned)f->thumbnailLength : 0u);
      else
        say("no preview: the message left without one\n");
      std::lock_guard<std::mutex> guard(lock);
      previewed.insert(m.id);
      changed.notify_all();
      return 0;
    }
    if (update && mine && knows(m.id)) {
      if (m.getTransferProgress() == 100) upload_bar(100);
      std::lock_guard<std::mutex> guard(lock);
      file_outcome[m.id] = m.getTransferProgress();
      changed.notify_all();
      return 0;
    }
    // The echo of this run's own sends is shown by the command itself.
    if (show == SHOW_EVERYTHING && !(mine && m.isRealtime() && knows(m.id))) {
      std::string who = mine ? "you to " + conversation_name(m) : conversation_name(m);
      if (!mine && m.groupid && m.peer) who = printable(m.peer) + " in " + who;
      bool file_news = update && (m.getTransferProgress() == 100 || m.getTransferProgress() < 0);
      const char *sealed = !mine && (m.flags & FLAG_ARRIVED_ENCRYPTED) ? " [encrypted]" : "";
      say("%s %s%s%s: %s%s\n", stamp(m, false).c_str(), who.c_str(), sealed,
          file_news ? " (file)" : update ? " (changed)" : "", body(m).c_str(), attachment(m).c_str());
    }
    if (!mine) {
      std::lock_guard<std::mutex> guard(lock);
      incoming++;
    }
    changed.notify_all();
    return 0;
  }

  // "upload [#####.....]  50%" on standard error, redrawn in place.
  void upload_bar(int percent) {
    static const int kWidth = 30;
    int filled = percent * kWidth / 100;
    fprintf(stderr, "\rupload [%s%s] %3d%%%s", std::string(size_t(filled), '#').c_str(),
            std::string(size_t(kWidth - filled), '.').c_str(), percent, percent == 100 ? "\n" : "");
    fflush(stderr);
  }

  bool knows(uint64_t id) {
    std::lock_guard<std::mutex> guard(lock);
    return sent_status.count(id) != 0;
  }
};

// Rows a read session delivers, kept as copies (the originals are lent to
// the callback only).
class Rows : public ZalvioListener {
 public:
  std::vector<std::unique_ptr<ZalvioMessage>> rows;

  int onMessage(ZalvioMessage &m) override {
    rows.emplace_back(m.copy());
    return 0;
  }
  int onMessageUpdate(ZalvioMessage &m) override { return onMessage(m); }
  int onMessageStatus(ZalvioMessage &) override { return 0; }
  int onPresence(ZalvioPresence &) override { return 0; }
  int onConnectionStatus(int) override { return 0; }
  int onEndToEndEncryption(const char *, int) override { return 0; }
};

// ---- the engine ----------------------------------------------------------

static volatile sig_atomic_t g_stop = 0;
static int g_signal_pipe[2] = {-1, -1};  // read by the chat's input loop
static int g_wake_pipe[2] = {-1, -1};    // read by the waker thread

static void on_signal(int) {
  int saved = errno;  // the interrupted code may be about to read it
  g_stop = 1;
  char c = 1;
  ssize_t n = write(g_signal_pipe[1], &c, 1);
  n = write(g_wake_pipe[1], &c, 1);
  (void)n;
  errno = saved;
}

// A signal handler may not touch the client's lock: this thread hears the
// signal through a pipe and wakes whoever waits on the client, so waits
// need no time slices (an idle command sleeps until something happens).
static void start_waker(Client *client) {
  if (pipe2(g_wake_pipe, O_CLOEXEC) != 0) return;
  fcntl(g_wake_pipe[1], F_SETFL, O_NONBLOCK);
  std::thread([client] {
    char c;
    while (read(g_wake_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> guard(client->lock);
    client->changed.notify_all();
  }).detach();
}

static void catch_signals() {
  if (pipe(g_signal_pipe) != 0) return;
  fcntl(g_signal_pipe[0], F_SETFL, O_NONBLOCK);
  fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Everything a command needs before it reads or connects: the data
// directory, the token (which names the user's database) and the database.
static int open_store(Zalvio *z, Client *client, const Options &o) {
  z->setListener(client);
  if (!o.data.empty()) {
    if (z->setPath(o.data.c_str()) != 0)
      return fail(EXIT_LOCAL, "cannot use %s as the data directory", o.data.c_str());
  }
  std::string token = o.token;
  if (!o.token_file.empty() && !read_token_file(o.token_file, &token))
    return fail(EXIT_TOKEN, "cannot read an access token from %s", o.token_file.c_str());
  if (token.empty()) return fail(EXIT_USAGE, "--token or --token-file is needed (see --help)");
  if (z->setAccessToken(token.c_str()) != 0)
    return fail(EXIT_TOKEN, "the access token is malformed");
  if (z->setDatabase("messages.db", 0) != 0)
    return fail(EXIT_LOCAL, "cannot open the message database in %s", z->getBasePath());
  return 0;
}

// Waits until `done` (asked under the client's lock) holds, the deadline
// passes or a signal arrives. True when done.
static bool until(Client *client, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()> &done) {
  std::unique_lock<std::mutex> guard(client->lock);
  for (;;) {
    if (done()) return true;
    if (g_stop || std::chrono::steady_clock::now() >= deadline) return false;
    // Callbacks and signals (start_waker) notify; nothing else wakes us.
    client->changed.wait_until(guard, deadline);
  }
}

// Starts the engine and waits until it is logged in.
static int connect(Zalvio *z, Client *client, const Options &o) {
  if (o.server.empty()) return fail(EXIT_USAGE, "--server HOST:PORT is needed (see --help)");
  if (z->setServer(o.server.c_str()) != 0)
    return fail(EXIT_USAGE, "'%s' is not a server address (HOST:PORT)", o.server.c_str());
  if (!o.ca.empty() && z->addTrustedCA(o.ca.c_str()) != 0)
    return fail(EXIT_USAGE, "cannot read the CA certificate %s", o.ca.c_str());
  if (!o.app.empty()) z->setAppName(o.app.c_str());
  if (!o.storage.empty() && z->setUploadUrl(o.storage.c_str(), nullptr) != 0)
    return fail(EXIT_USAGE, "'%s' is not a storage URL", o.storage.c_str());
  if (z->start() != 0) {
    std::lock_guard<std::mutex> guard(client->lock);
    // Refused without asking: the service refused this very token before.
    if (client->token_refused)
      return fail(EXIT_TOKEN, "this token was refused by the service earlier; get a new one");
    return fail(EXIT_FAILED, "the library would not start");
  }
  // A failed connection is not the end: a service restarting comes back.
  // The engine's own retry may wait longer than a person does, so after a
  // failure it is asked (as a foreground application would) to try again
  // every few seconds, until the timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  auto done = [client] { return client->ever_online || client->token_refused || client->signed_out; };
  int seen_failures = 0;
  for (;;) {
    auto nudge = std::chrono::steady_clock::now() + std::chrono::seconds(CLI_RETRY_EVERY_S);
    if (until(client, nudge < deadline ? nudge : deadline, done)) break;
    if (g_stop || std::chrono::steady_clock::now() >= deadline) break;
    bool failed;
    {
      std::lock_guard<std::mutex> guard(client->lock);
      failed = client->failures > seen_failures;
      seen_failures = client->failures;
    }
    if (failed) z->setForeground();
  }
  std::lock_guard<std::mutex> guard(client->lock);
  if (client->ever_online) return 0;
  if (client->token_refused) return fail(EXIT_TOKEN, "the service refused the access token");
  if (client->signed_out)
    return fail(EXIT_TOKEN, "signed out: this user signed in on another device");
  if (g_stop) return fail(EXIT_FAILED, "interrupted");
  return fail(EXIT_UNREACHABLE, "cannot reach the service at %s (%s)", o.server.c_str(),
              client->connect_failed
                  ? "no connection could be made, or its certificate is not trusted"
                  : "no answer in time");
}

static std::chrono::steady_clock::time_point after_seconds(long s) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(s);
}

// The engine acknowledges what it received on its next pass; a command
// that ends right after a message gives it that moment, so the sender hears
// "delivered" now rather than at this user's next login.
static void let_acknowledgements_leave() { usleep(250 * 1000); }

// Reached the wanted status (sent or delivered; read counts as both), or
// failed.
static bool settled(int status, int wanted) {
  return failed_status(status) || (status >= wanted && status <= ZALVIO_STATUS_READ);
}

// Sends one text; its id, or 0 when the library refused it.
static uint64_t send_text(Zalvio *z, Client *client, const std::string &peer,
                          const std::string &text, int *result, const std::string &file = "") {
  ZalvioMessage *m = z->newMessage(address_of(peer), group_of(peer));
  if (!m) {
    *result = -1;
    return 0;
  }
  if (!text.empty() || file.empty()) m->setMessage(text.c_str());
  if (!file.empty()) m->setFilePath(file.c_str());
  uint64_t id = m->id;
  {
    std::lock_guard<std::mutex> guard(client->lock);
    client->sent_status[id] = ZALVIO_STATUS_OUTBOX;
    client->sent_text[id] = printable(text.c_str());
  }
  *result = m->send();
  delete m;
  return *result == 0 ? id : 0;
}

// ---- commands ------------------------------------------------------------

// A text the library sends with a link preview.
static bool has_link(const std::string &text) {
  for (const char *scheme : {"http://", "https://"}) {
    size_t at = text.find(scheme);
    if (at != std::string::npos && (at == 0 || isspace((unsigned char)text[at - 1]))) return true;
  }
  return false;
}

static int cmd_send(Zalvio *z, Client *client, const Options &o) {
  const std::string &peer = o.args[0];
  const std::string text = o.args.size() > 1 ? o.args[1] : "";
  if (!o.file.empty() && access(o.file.c_str(), R_OK) != 0)
    return fail(EXIT_USAGE, "cannot read the file %s", o.file.c_str());
  if (!o.file.empty() && o.storage.empty())
    return fail(EXIT_USAGE, "--file needs --storage URL (see --help)");
  if (!sendable(text)) return fail(EXIT_USAGE, "the text must be UTF-8 without control characters");
  if (text.size() > ZALVIO_MESSAGE_MAX_BYTES)
    return fail(EXIT_USAGE, "message too long (at most 31,936 bytes)");
  if (peer.size() > ZALVIO_ADDRESS_MAX_BYTES)
    return fail(EXIT_USAGE, "peer name too long (at most 254 bytes)");
  client->show = Client::SHOW_OWN_STATUS;
  int rc = connect(z, client, o);
  if (rc) return rc;
  int result = 0;
  uint64_t id = send_text(z, client, peer, text, &result, o.file);
  if (!id) return fail(EXIT_FAILED, "the library refused the message (code %d)", result);
  if (!o.file.empty()) {
    // The message leaves once its file is uploaded.
    until(client, after_seconds(o.timeout_s + 300L), [&] { return client->file_outcome.count(id) != 0; });
    int outcome;
    {
      std::lock_guard<std::mutex> guard(client->lock);
      outcome = client->file_outcome.count(id) ? client->file_outcome[id] : 0;
    }
    if (outcome != 100) return fail(outcome < 0 ? EXIT_FAILED : EXIT_TIMEOUT, "the upload of %s failed", o.file.c_str());
  }
  if (o.file.empty() && has_link(text)) {
    // The message leaves once its link's preview is fetched (or has failed).
    until(client, after_seconds(o.timeout_s + CLI_PREVIEW_WAIT_S),
          [&] { return client->previewed.count(id) != 0 || settled(client->sent_status[id], ZALVIO_STATUS_SENT); });
  }
  int wanted = o.wait_delivered ? ZALVIO_STATUS_DELIVERED : ZALVIO_STATUS_SENT;
  until(client, after_seconds(o.timeout_s),
        [&] { return settled(client->sent_status[id], wanted); });
  int status;
  long arrived;
  {
    std::lock_guard<std::mutex> guard(client->lock);
    status = client->sent_status[id];
    arrived = client->incoming;
  }
  if (arrived > 0)
    say("(%ld new message%s arrived meanwhile: see conversations)\n", arrived,
        arrived > 1 ? "s" : "");
  if (status == CLI_STATUS_UNKNOWN_PEER)
    return fail(EXIT_UNKNOWN_PEER, "unknown peer: the service has no user %s", peer.c_str());
  if (failed_status(status))
    return fail(EXIT_FAILED, "the message failed: %s", status_name(status).c_str());
  if (settled(status, wanted)) return EXIT_OK;
  if (status == ZALVIO_STATUS_OUTBOX)
    return fail(EXIT_TIMEOUT,
                "the service did not confirm the message within %d s; it stays in the outbox "
                "and leaves with the next command that connects",
                o.timeout_s);
  return fail(EXIT_TIMEOUT,
              "the service has the message, but %s's device did not take it within %d s "
              "(it is delivered when they connect)",
              peer.c_str(), o.timeout_s);
}

static int cmd_listen(Zalvio *z, Client *client, const Options &o) {
  client->show = Client::SHOW_EVERYTHING;
  int rc = connect(z, client, o);
  if (rc) return rc;
  auto deadline = o.for_s > 0 ? after_seconds(o.for_s) : after_seconds(10L * 365 * 86400);
  until(client, deadline, [&] {
    return (o.count > 0 && client->incoming >= o.count) || client->token_refused ||
           client->signed_out;
  });
  bool refused, signed_out;
  long incoming;
  {
    std::lock_guard<std::mutex> guard(client->lock);
    refused = client->token_refused;
    signed_out = client->signed_out;
    incoming = client->incoming;
  }
  if (refused) return fail(EXIT_TOKEN, "the service refused the access token");
  if (signed_out) return fail(EXIT_TOKEN, "signed out: this user signed in on another device");
  if (o.count > 0 && incoming >= o.count) {
    let_acknowledgements_leave();
    return EXIT_OK;
  }
  if (o.count > 0 && !g_stop)
    return fail(EXIT_TIMEOUT, "%ld of %ld messages arrived in %ld s", incoming, o.count, o.for_s);
  return EXIT_OK;
}

static void print_row(ZalvioMessage &m, bool with_id) {
  std::string who = m.isIncoming() ? conversation_name(m) : "you";
  if (m.isIncoming() && m.groupid && m.peer) who = printable(m.peer);
  std::string state = m.isIncoming() ? "" : "  (" + status_name(m.status) + ")";
  const char *sealed = m.isIncoming() && (m.flags & FLAG_ARRIVED_ENCRYPTED) ? " [encrypted]" : "";
  std::string id = with_id ? "id " + std::to_string(m.id) + "  " : "";
  say("%s%s %s%s: %s%s\n", id.c_str(), stamp(m, true).c_str(), who.c_str(), sealed, body(m).c_str(),
      state.c_str());
}

// Between pages on a terminal: Enter for more, q to stop.
static bool want_more() {
  if (!isatty(0) || !isatty(fileno(g_out))) return true;
  say("-- more: Enter, or q and Enter to stop --");
  char line[64];
  if (!fgets(line, sizeof line, stdin)) return false;
  return line[0] != 'q' && line[0] != 'Q';
}

static int cmd_history(Zalvio *z, Client *, const Options &o) {
  const std::string &peer = o.args[0];
  Rows rows;
  std::unique_ptr<ZalvioReadSession> session(
      z->createReadSession(address_of(peer), group_of(peer), 0, &rows));
  if (o.oldest_first) session->enableForward(1);
  for (int page = 1;; page++) {
    rows.rows.clear();
    int n = session->read((int)o.page);
    if (n < 0) return fail(EXIT_LOCAL, "cannot read the conversation with %s", peer.c_str());
    if (n == 0) {
      if (page == 1) say("no messages with %s\n", peer.c_str());
      break;
    }
    say("-- page %d --\n", page);
    // Pages go back in time, but each one reads top to bottom.
    if (!o.oldest_first)
      for (size_t i = rows.rows.size(); i-- > 0;) print_row(*rows.rows[i], o.ids);
    else
      for (auto &m : rows.rows) print_row(*m, o.ids);
    if (n < o.page || !want_more()) break;
  }
  return EXIT_OK;
}

// Deletions tell the user's other devices (and, for everyone, the peer)
// through the service: connected when one is named, else only here.
static int connect_for_delete(Zalvio *z, Client *client, const Options &o) {
  return o.server.empty() ? 0 : connect(z, client, o);
}

// The records a delete queued leave on the engine's next pass.
static void let_deletions_leave(const Options &o) {
  if (!o.server.empty()) usleep(500 * 1000);
}

static int cmd_delete(Zalvio *z, Client *client, const Options &o) {
  const std::string &peer = o.args[0];
  char *end = nullptr;
  errno = 0;
  unsigned long long id = strtoull(o.args[1].c_str(), &end, 10);
  if (errno || !end || *end || !id || o.args[1][0] == '-')
    return fail(EXIT_USAGE, "ID wants a message id from history --ids, not '%s'", o.args[1].c_str());
  int rc = connect_for_delete(z, client, o);
  if (rc) return rc;
  if (z->deleteMessage((uint64_t)id, o.everyone ? 1 : 0) != 0)
    return fail(EXIT_LOCAL, "cannot delete message %llu", id);
  let_deletions_leave(o);
  say("deleted %llu%s\n", id, o.everyone ? (" for you and " + peer).c_str() : "");
  return EXIT_OK;
}

static int cmd_delete_conversation(Zalvio *z, Client *client, const Options &o) {
  const std::string &peer = o.args[0];
  if (o.before > 0xFFFFFFFFl) return fail(EXIT_USAGE, "--before wants seconds since 1970");
  int rc = connect_for_delete(z, client, o);
  if (rc) return rc;
  if (z->deleteConversation(address_of(peer), group_of(peer), (uint32_t)o.before) != 0)
    return fail(EXIT_LOCAL, "cannot delete the conversation with %s", peer.c_str());
  let_deletions_leave(o);
  say("deleted the conversation with %s\n", peer.c_str());
  return EXIT_OK;
}

static int set_block(Zalvio *z, Client *client, const Options &o, bool block) {
  const std::string &peer = o.args[0];
  if (group_of(peer)) return fail(EXIT_USAGE, "a group cannot be blocked; leave it instead");
  int rc = connect_for_delete(z, client, o);
  if (rc) return rc;
  int r = block ? z->blockPeer(peer.c_str()) : z->unblockPeer(peer.c_str());
  if (r != 0) return fail(EXIT_LOCAL, "cannot %s %s", block ? "block" : "unblock", printable(peer.c_str()).c_str());
  let_deletions_leave(o);  // the peer's notice leaves too
  say("%s %s\n", block ? "blocked" : "unblocked", printable(peer.c_str()).c_str());
  return EXIT_OK;
}

static int cmd_block(Zalvio *z, Client *client, const Options &o) { return set_block(z, client, o, true); }
static int cmd_unblock(Zalvio *z, Client *client, const Options &o) { return set_block(z, client, o, false); }

static int cmd_blocked(Zalvio *z, Client *, const Options &) {
  std::vector<char> list(64 * 1024);
  int n = z->getBlockedPeers(list.data(), (int)list.size());
  if (n < 0) return fail(EXIT_LOCAL, "cannot read the blocked peers");
  if (n == 0) say("you block no one\n");
  else say("%s", list.data());
  return EXIT_OK;
}

// Online, last seen, or nothing known.
static std::string presence_text(Zalvio *z, const char *peer) {
  if (z->isOnline(peer)) return "online";
  int seen = z->getLastSeen(peer);
  return seen >= 0 ? "seen " + ago(seen) : "";
}

static int cmd_conversations(Zalvio *z, Client *client, const Options &o) {
  if (o.online) {
    int rc = connect(z, client, o);
    if (rc) return rc;
  }
  Rows rows;
  std::unique_ptr<ZalvioReadSession> session(z->createReadSession(nullptr, 0, 0, &rows));
  session->enableSummary(1);
  int n = session->read(0);
  if (n < 0) return fail(EXIT_LOCAL, "cannot read the conversation list");
  if (n == 0) say("no conversations yet\n");
  // Asking subscribes; the answers come within moments.
  if (o.online) {
    for (auto &m : rows.rows)
      if (!m->groupid && m->peer) z->isOnline(m->peer);
    usleep(500 * 1000);
  }
  for (auto &m : rows.rows) {
    if (o.online && !m->groupid && m->peer) {
      std::string state = presence_text(z, m->peer);
      if (!state.empty()) say("%-12s %s\n", conversation_name(*m).c_str(), state.c_str());
    }
    std::string who = m->isIncoming()
                          ? (m->groupid && m->peer ? printable(m->peer) : conversation_name(*m))
                          : "you";
    say("%-12s %3d unread   last %s %s: %s\n", conversation_name(*m).c_str(), m->getUnreadCount(),
        stamp(*m, true).c_str(), who.c_str(), body(*m).c_str());
    int state = !m->groupid && m->peer ? z->getEndToEndEncryption()->getPeerStatus(m->peer) : 0;
    if (state) say("%-12s end-to-end: %s\n", "", protection_name(state));
  }
  return EXIT_OK;
}

// Splits what arrived on standard input into lines; a last line without
// its newline counts at the end of input.
class LineReader {
 public:
  // Reads what is available. False at end of input (or an error).
  bool fill(int fd) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) {
      if (!pending_.empty()) lines_.push_back(pending_);
      pending_.clear();
      return false;
    }
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\n') {
        pending_ += buf[i];
        continue;
      }
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      lines_.push_back(pending_);
      pending_.clear();
    }
    return true;
  }
  bool next(std::string *line) {
    if (lines_.empty()) return false;
    *line = lines_.front();
    lines_.erase(lines_.begin());
    return true;
  }

 private:
  std::string pending_;
  std::vector<std::string> lines_;
};

static void chat_send(Zalvio *z, Client *client, const std::string &peer, const std::string &line) {
  if (line.empty()) return;
  if (line == "/typing") {
    z->sendActivity(address_of(peer), group_of(peer), ZALVIO_ACTIVITY_TYPING, 0, 0);
    return;
  }
  if (!sendable(line)) {
    fail(0, "not sent: the text must be UTF-8 without control characters");
    return;
  }
  if (line.size() > ZALVIO_MESSAGE_MAX_BYTES) {
    fail(0, "not sent: message too long (at most 31,936 bytes)");
    return;
  }
  say("[%s] you: %s\n", clock_now().c_str(), printable(line.c_str()).c_str());
  int result = 0;
  if (!send_text(z, client, peer, line, &result))
    say("[%s] not sent: the library refused it (code %d)\n", clock_now().c_str(), result);
}

static int cmd_chat(Zalvio *z, Client *client, const Options &o) {
  const std::string &peer = o.args[0];
  client->show = Client::SHOW_EVERYTHING;
  client->greeting = ", chatting with " + printable(peer.c_str()) + " (end with Ctrl-D)";
  int rc = connect(z, client, o);
  if (rc) return rc;
  // An open session with receipts: what arrives while the chat is open is
  // read, and the peer is told so.
  Rows earlier;
  std::unique_ptr<ZalvioReadSession> session(
      z->createReadSession(address_of(peer), group_of(peer), 0, &earlier));
  session->enableReadReceipt(1);
  z->setForeground();
  // Subscribes: the answer shows as "is online" or "is offline".
  if (!group_of(peer)) z->isOnline(peer.c_str());
  if (session->read(10) > 0) {
    say("-- earlier --\n");
    for (size_t i = earlier.rows.size(); i-- > 0;) print_row(*earlier.rows[i], false);
    say("-- now --\n");
  }

  LineReader input;
  bool open = true;
  while (open && !g_stop) {
    struct pollfd fds[2] = {{0, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    int n = poll(fds, 2, 100);
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) open = input.fill(0);
    std::string line;
    while (input.next(&line)) chat_send(z, client, peer, line);
    std::lock_guard<std::mutex> guard(client->lock);
    if (client->token_refused) return fail(EXIT_TOKEN, "the service refused the access token");
    if (client->signed_out)
      return fail(EXIT_TOKEN, "signed out: this user signed in on another device");
  }
  // Input ended: wait for the service to take what was typed.
  until(client, after_seconds(o.timeout_s), [&] {
    for (auto &s : client->sent_status)
      if (!settled(s.second, ZALVIO_STATUS_SENT)) return false;
    return true;
  });
  let_acknowledgements_leave();
  session->stop();
  std::lock_guard<std::mutex> guard(client->lock);
  int unsent = 0, unknown = 0;
  for (auto &s : client->sent_status) {
    if (s.second == CLI_STATUS_UNKNOWN_PEER) unknown++;
    if (!settled(s.second, ZALVIO_STATUS_SENT)) unsent++;
  }
  if (unknown)
    return fail(EXIT_UNKNOWN_PEER, "unknown peer: the service has no user %s", peer.c_str());
  if (unsent)
    return fail(EXIT_TIMEOUT,
                "%d message%s not confirmed by the service within %d s (kept in the outbox)",
                unsent, unsent > 1 ? "s were" : " was", o.timeout_s);
  return EXIT_OK;
}

// ---- get -----------------------------------------------------------------

struct GetProgress {
  bool terminal;
  std::chrono::steady_clock::time_point start;
  int64_t start_bytes = -1;   // what a resumed file held already
  int last_tenth = -1;        // plain lines: one per tenth
  int64_t last_bytes = 0;
  int64_t total = -1;
};

static std::string human_bytes(double b) {
  const char *units[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  while (b >= 1000 && u < 4) {
    b /= 1000;
    u++;
  }
  char buf[32];
  snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", b, units[u]);
  return buf;
}

static void show_progress(GetProgress *p, int64_t bytes, int64_t total, bool last) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p->start).count();
  double rate = seconds > 0 ? (double)(bytes - p->start_bytes) / seconds : 0;
  int percent = total > 0 ? (int)(bytes * 100 / total) : -1;
  std::string line;
  char buf[160];
  if (percent >= 0)
    snprintf(buf, sizeof buf, "%3d%%  %s of %s  %s/s", percent, human_bytes((double)bytes).c_str(),
             human_bytes((double)total).c_str(), human_bytes(rate).c_str());
  else
    snprintf(buf, sizeof buf, "%s  %s/s", human_bytes((double)bytes).c_str(), human_bytes(rate).c_str());
  if (p->terminal) {
    int width = 30, filled = percent >= 0 ? percent * width / 100 : 0;
    line = "\r[" + std::string((size_t)filled, '#') + std::string((size_t)(width - filled), ' ') + "] " + buf +
           "   " + (last ? "\n" : "");
    fputs(line.c_str(), stderr);
    return;
  }
  int tenth = percent >= 0 ? percent / 10 : (int)(bytes >> 20);  // no size: one line per MiB
  if (tenth == p->last_tenth && !last) return;
  p->last_tenth = tenth;
  fprintf(stderr, "%s\n", buf);
}

static int on_get_progress(void *context, int64_t bytes, int64_t total) {
  GetProgress *p = (GetProgress *)context;
  if (p->start_bytes < 0) p->start_bytes = bytes;
  p->last_bytes = bytes;
  p->total = total;
  if (!g_stop && bytes != total) show_progress(p, bytes, total, false);  // the end is shown once, after
  return g_stop ? 1 : 0;
}

// The last name of the URL's path, or "index.html".
static std::string name_from_url(const std::string &url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  size_t scheme = path.find("://");
  if (scheme != std::string::npos) path = path.substr(scheme + 3);
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
  return name.empty() || name == "." || name == ".." ? "index.html" : name;
}

static int cmd_get(const Options &o) {
  const std::string &url = o.args[0];
  std::string out = o.output.empty() ? name_from_url(url) : o.output;
  if (!o.ca.empty() && ZalvioInstance(0)->addTrustedCA(o.ca.c_str()) != 0)
    return fail(EXIT_USAGE, "cannot read the CA certificate %s", o.ca.c_str());
  GetProgress p;
  p.terminal = isatty(2);
  p.start = std::chrono::steady_clock::now();
  char error[256] = "";
  int rc = ZalvioDownload(url.c_str(), out.c_str(), on_get_progress, &p, error, sizeof error);
  if (rc == 0) {
    if (p.start_bytes >= 0) show_progress(&p, p.last_bytes, p.total, true);
    say("saved %s\n", out.c_str());
    return EXIT_OK;
  }
  if (p.terminal && p.start_bytes >= 0) fputc('\n', stderr);
  if (g_stop)
    return fail(EXIT_FAILED, "interrupted: %s kept; run the same command again to resume",
                (out + ".inprogress").c_str());
  return fail(EXIT_FAILED, "download failed: %s", printable(error).c_str());
}

// Prints the preview a message with this text would carry.
static int cmd_preview(const Options &o) {
  if (!o.ca.empty() && ZalvioInstance(0)->addTrustedCA(o.ca.c_str()) != 0)
    return fail(EXIT_USAGE, "cannot read the CA certificate %s", o.ca.c_str());
  ZalvioLinkPreview p;
  if (ZalvioPreviewLink(o.args[0].c_str(), &p, o.output.empty() ? nullptr : o.output.c_str()) != 0)
    return fail(EXIT_FAILED, "no preview%s%s: %s", p.url[0] ? " for " : "", printable(p.url).c_str(),
                printable(p.error).c_str());
  say("link: %s\n", printable(p.url).c_str());
  say("title: %s\n", printable(p.title).c_str());
  if (p.description[0]) say("description: %s\n", printable(p.description).c_str());
  if (p.siteName[0]) say("site: %s\n", printable(p.siteName).c_str());
  if (p.imageLength)
    say("picture: %s (%ux%u, %u bytes%s%s)\n", printable(p.imageUrl).c_str(), p.imageWidth, p.imageHeight, p.imageLength,
        o.output.empty() ? "" : ", saved as ", o.output.c_str());
  else if (p.imageUrl[0])
    say("picture: %s (not fetched)\n", printable(p.imageUrl).c_str());
  if (p.flags & 0x2) say("kind: video or music\n");
  return EXIT_OK;
}

// ---- calls ---------------------------------------------------------------


static const struct {
  uint32_t status;
  const char *text;
} CALL_STATUS_TEXT[] = {
    {1, "incoming call"}, {2, "calling"}, {3, "ringing"}, {5, "answered"}, {9, "peer muted"},
    {10, "peer unmuted"}, {11, "on hold"}, {12, "resumed"}, {48, "connected"},
    {50, "media lost"}, {64, "hung up"}, {65, "cancelled"}, {66, "no answer"},
    {67, "busy or declined"}, {68, "peer unreachable"}, {71, "already in a call"},
    {72, "no media engine"}, {74, "calls not allowed"}, {75, "blocked"},
    {76, "maximum duration reached"}, {98, "call failed"},
};

static std::string call_status_text(uint32_t status) {
  for (auto &s : CALL_STATUS_TEXT)
    if (s.status == status) return s.text;
  return "status " + std::to_string(status);
}

// Prints the call's statuses as they come and keeps what the command waits on.
class CallWatch : public ZalvioCallListener {
 public:
  explicit CallWatch(Client *client) : client_(client) {}
  void onCallStatus(uint32_t, uint32_t status, const char *peer) override {
    std::lock_guard<std::mutex> guard(client_->lock);
    if (status == 1) {
      ringing = true;
      caller = peer ? peer : "";
      say("[%s] incoming call from %s\n", clock_now().c_str(), printable(caller.c_str()).c_str());
    } else if (status == 48 && !connected) {
      connected = true;
      since = std::chrono::steady_clock::now();
      say("[%s] connected\n", clock_now().c_str());
    } else if (status & ZALVIO_CALL_ENDED) {
      ended = status;
      say("[%s] ended: %s%s\n", clock_now().c_str(), call_status_text(status).c_str(), elapsed().c_str());
    } else if (status != 48) {
      say("[%s] %s\n", clock_now().c_str(), call_status_text(status).c_str());
    }
    client_->changed.notify_all();
  }
  // " after 00:07" once connected; caller holds the client's lock.
  std::string elapsed() const {
    if (!connected) return "";
    long s = (long)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
    char text[32];
    snprintf(text, sizeof text, " after %02ld:%02ld", s / 60, s % 60);
    return text;
  }
  bool ringing = false, connected = false;
  uint32_t ended = 0;
  std::string caller;
  std::chrono::steady_clock::time_point since;

 private:
  Client *client_;
};

// Shows the call until it ends: the elapsed time every ten seconds, hang-up
// on "hangup", Ctrl-C or after --for seconds connected.
static int follow_call(Client *client, CallWatch *watch, const Options &o) {
  LineReader input;
  bool open = true, asked = false;
  long shown = 0;
  for (;;) {
    struct pollfd fds[2] = {{open ? 0 : -1, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    int n = poll(fds, 2, 100);
    if (n > 0 && open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) open = input.fill(0);
    bool hangup = g_stop != 0;
    std::string line;
    while (input.next(&line))
      if (line == "hangup") hangup = true;
    {
      std::lock_guard<std::mutex> guard(client->lock);
      if (watch->ended) return (watch->ended == 64 || watch->ended == 65) && watch->connected ? EXIT_OK
                                                                                              : EXIT_FAILED;
      if (watch->connected) {
        long s = (long)std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                        watch->since).count();
        if (o.for_s > 0 && s >= o.for_s) hangup = true;
        if (s >= shown + 10) {
          shown = s - s % 10;
          say("[%s] connected%s\n", clock_now().c_str(), watch->elapsed().c_str());
        }
      }
    }
    if (hangup && !asked) {
      asked = true;
      if (ZalvioCallHangup() != 0) return EXIT_FAILED;
    }
  }
}

// Connects with the stand-in media engine and a CallWatch, runs `body`.
static int with_calls(Zalvio *z, Client *client, const Options &o, const std::function<int(CallWatch &)> &body) {
  CallWatch watch(client);
  ZalvioCallSetFactory(0, ZalvioSignallingCall::make);
  ZalvioCallSetListener(&watch);
  int rc = connect(z, client, o);
  if (rc == 0) rc = body(watch);
  ZalvioCallSetListener(nullptr);
  return rc;
}

static int cmd_call(Zalvio *z, Client *client, const Options &o) {
  return with_calls(z, client, o, [&](CallWatch &watch) {
    say("[%s] calling %s\n", clock_now().c_str(), printable(o.args[0].c_str()).c_str());
    return ZalvioCallStart(o.args[0].c_str(), 0) == 0 ? follow_call(client, &watch, o) : (int)EXIT_FAILED;
  });
}

static int cmd_answer(Zalvio *z, Client *client, const Options &o) {
  return with_calls(z, client, o, [&](CallWatch &watch) {
    say("[%s] waiting for a call\n", clock_now().c_str());
    if (!until(client, after_seconds(10L * 365 * 86400), [&] { return watch.ringing; })) return (int)EXIT_FAILED;
    return ZalvioCallAnswer(0) == 0 ? follow_call(client, &watch, o) : (int)EXIT_FAILED;
  });
}

// The call log keeps each call's talk time in the entry's expiry field.
static int cmd_calls(Zalvio *z, Client *, const Options &o) {
  const std::string &peer = o.args[0];
  Rows rows;
  std::unique_ptr<ZalvioReadSession> session(z->createReadSession(peer.c_str(), 0, 0, &rows));
  session->enableIncludeMode(1)->enableCalls(1)->enableForward(1);
  int n = session->read(1000);
  if (n < 0) return fail(EXIT_LOCAL, "cannot read the call log with %s", peer.c_str());
  if (n == 0) say("no calls with %s\n", printable(peer.c_str()).c_str());
  for (auto &m : rows.rows) {
    const char *kind = m->status == 21 ? "missed call" : m->status == 22 ? "incoming call" : "outgoing call";
    uint32_t talk = m->getExpiry();
    say("%s %s, talked %02u:%02u\n", stamp(*m, true).c_str(), kind, talk / 60, talk % 60);
  }
  return EXIT_OK;
}

// ---- groups and profiles -------------------------------------------------

enum { CLI_SETTLE_MS = 500 };

// Polls `done` until it holds or the timeout passes: group and profile
// changes come back from the service into the store, without a callback.
static bool poll_until(const Options &o, const std::function<bool()> &done) {
  auto deadline = after_seconds(o.timeout_s);
  for (;;) {
    if (done()) return true;
    if (g_stop || std::chrono::steady_clock::now() >= deadline) return false;
    usleep(50 * 1000);
  }
}

// The group's members as stored here, or an empty list while not known.
static std::vector<std::string> members_of(Zalvio *z, uint32_t gid, int *count) {
  static char text[64 * 1024];
  *count = z->getGroupMembers(gid, text, sizeof text);
  std::vector<std::string> out;
  if (*count < 0) return out;
  std::string all(text);
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(all.substr(at, nl - at));
  return out;
}

static bool has_all(const std::vector<std::string> &list, const std::vector<std::string> &want,
                    bool present) {
  for (const std::string &w : want)
    if ((std::find(list.begin(), list.end(), w) != list.end()) != present) return false;
  return true;
}

static std::string joined(const std::vector<std::string> &list) {
  std::string out;
  for (const std::string &a : list) out += (out.empty() ? "" : ", ") + printable(a.c_str());
  return out;
}

static std::string name_of(Zalvio *z, const char *peer, uint32_t gid) {
  char name[1024];
  return z->getProfileName(peer, gid, name, sizeof name) >= 0 ? std::string(name) : std::string();
}

static int group_create(Zalvio *z, const Options &o) {
  const std::string &name = o.args[1];
  std::vector<std::string> wanted(o.args.begin() + 2, o.args.end());
  std::vector<const char *> members;
  for (const std::string &m : wanted) members.push_back(m.c_str());
  uint32_t gid = z->createGroup(name.c_str(), members.data(), (int)members.size());
  if (!gid) return fail(EXIT_FAILED, "the library refused the group");
  int count = -1;
  std::vector<std::string> list;
  bool done = poll_until(o, [&] {
    list = members_of(z, gid, &count);
    return name_of(z, nullptr, gid) == name && count >= 0 && has_all(list, wanted, true);
  });
  if (!done) return fail(EXIT_TIMEOUT, "the service did not confirm group #%u within %d s", gid, o.timeout_s);
  say("group #%u %s: %s\n", gid, printable(name.c_str()).c_str(), joined(list).c_str());
  return EXIT_OK;
}

static int group_change(Zalvio *z, const Options &o, uint32_t gid, bool add) {
  std::vector<std::string> wanted(o.args.begin() + 2, o.args.end());
  std::vector<const char *> members;
  for (const std::string &m : wanted) members.push_back(m.c_str());
  int r = add ? z->addGroupMembers(gid, members.data(), (int)members.size())
              : z->removeGroupMembers(gid, members.data(), (int)members.size());
  if (r != 0) return fail(EXIT_FAILED, "the library refused the change (have you left #%u?)", gid);
  int count = -1;
  std::vector<std::string> list;
  bool done = poll_until(o, [&] {
    list = members_of(z, gid, &count);
    return count >= 0 && has_all(list, wanted, add);
  });
  if (!done) return fail(EXIT_TIMEOUT, "the service did not confirm the change within %d s", o.timeout_s);
  say("group #%u: %s\n", gid, joined(list).c_str());
  return EXIT_OK;
}

static int cmd_group(Zalvio *z, Client *client, const Options &o) {
  const std::string &what = o.args[0];
  size_t n = o.args.size();
  bool create = what == "create" && n >= 3;
  bool change = (what == "add" || what == "remove") && n >= 3;
  bool leave = what == "leave" && n == 2;
  if (!create && !change && !leave)
    return fail(EXIT_USAGE, "usage: zalvio-cli [options] group create NAME MEMBER... | "
                            "group add|remove #N MEMBER... | group leave #N");
  uint32_t gid = create ? 0 : group_of(o.args[1]);
  if (!create && !gid) return fail(EXIT_USAGE, "a group is written #N, e.g. #77");
  int rc = connect(z, client, o);
  if (rc) return rc;
  if (create) return group_create(z, o);
  if (change) return group_change(z, o, gid, what == "add");
  if (z->leaveGroup(gid) != 0) return fail(EXIT_FAILED, "the library refused to leave #%u", gid);
  let_acknowledgements_leave();
  say("left group #%u\n", gid);
  return EXIT_OK;
}

static int cmd_profile(Zalvio *z, Client *client, const Options &o) {
  const std::string &what = o.args[0];
  if (o.args.size() != 2 || (what != "set-name" && what != "show"))
    return fail(EXIT_USAGE, "usage: zalvio-cli [options] profile set-name NAME | profile show PEER");
  const std::string &arg = o.args[1];
  int rc = connect(z, client, o);
  if (rc) return rc;
  if (what == "set-name") {
    if (z->setProfileName(arg.c_str()) != 0) return fail(EXIT_FAILED, "the library refused the name");
    if (!poll_until(o, [&] { return name_of(z, nullptr, 0) == arg; }))
      return fail(EXIT_TIMEOUT, "the service did not confirm the name within %d s", o.timeout_s);
    say("your name: %s\n", printable(arg.c_str()).c_str());
    return EXIT_OK;
  }
  uint32_t gid = group_of(arg);
  const char *peer = address_of(arg);
  // What the service kept for us arrives right after the login: give it
  // that moment, so the answer is today's and not what was stored before.
  usleep(CLI_SETTLE_MS * 1000);
  std::string name;
  int count = -1;
  std::vector<std::string> list;
  poll_until(o, [&] {
    name = name_of(z, peer, gid);
    if (gid) list = members_of(z, gid, &count);
    return !name.empty() && (!gid || count >= 0);
  });
  if (name.empty() && count < 0) return fail(EXIT_FAILED, "no profile is known for %s", arg.c_str());
  say("%s: %s\n", printable(arg.c_str()).c_str(), name.empty() ? "(no name)" : printable(name.c_str()).c_str());
  if (gid && count >= 0) say("members: %s\n", joined(list).c_str());
  return EXIT_OK;
}

// ---- conferences --------------------------------------------------------------

// What the conference's reports ask of the command, done on its own thread:
// the library's callbacks only record them.
class ConferenceWatch : public ZalvioConferenceListener {
 public:
  explicit ConferenceWatch(Client *client) : client_(client) {}
  struct Step {
    enum Kind { JOINED, EVENT, ENDED, ANNOUNCED } kind;
    uint32_t uid, stream;
    int value;
    std::string text;
  };
  void onParticipant(uint32_t uid, uint32_t stream, const char *peer, int publishing, uint32_t) override {
    push({Step::JOINED, uid, stream, publishing, peer ? peer : ""});
  }
  void onStreamEvent(uint32_t uid, uint32_t stream, int event, const char *sdp) override {
    push({Step::EVENT, uid, stream, event, sdp ? sdp : ""});
  }
  void onStreamEnded(uint32_t uid, uint32_t stream) override { push({Step::ENDED, uid, stream, 0, ""}); }
  void onConferenceAnnounced(uint32_t group, uint32_t members) override {
    push({Step::ANNOUNCED, group, 0, (int)members, ""});
  }
  std::deque<Step> steps;  // under the client's lock

 private:
  void push(Step s) {
    std::lock_guard<std::mutex> guard(client_->lock);
    steps.push_back(std::move(s));
    client_->changed.notify_all();
  }
  Client *client_;
};

static const char CONF_OFFER[] = "v=0 signalling-only offer";
static const char CONF_ANSWER[] = "v=0 signalling-only answer";

// Joins the group's conference, publishes one audio stream and receives
// every other member's; shows who comes and goes until "leave", Ctrl-C or
// --for seconds.
static int cmd_conference(Zalvio *z, Client *client, const Options &o) {
  const std::string &arg = o.args[0];
  uint32_t gid = (uint32_t)strtoul(arg.c_str() + (arg[0] == '#' ? 1 : 0), nullptr, 10);
  if (!gid) return fail(EXIT_USAGE, "GROUP is a group number, e.g. #77");
  ConferenceWatch watch(client);
  ZalvioConferenceSetListener(&watch);
  int rc = connect(z, client, o);
  if (rc != 0) {
    ZalvioConferenceSetListener(nullptr);
    return rc;
  }
  if (ZalvioConferenceJoin(gid) != 0 || ZalvioConferencePublish(1, ZALVIO_CONF_AUDIO) != 0) {
    ZalvioConferenceSetListener(nullptr);
    return fail(EXIT_FAILED, "cannot join the conference of #%u", gid);
  }
  say("[%s] joined the conference of #%u\n", clock_now().c_str(), gid);
  std::map<std::pair<uint32_t, uint32_t>, std::string> streams;  // subscribed: (uid, stream) -> address
  std::set<uint32_t> present;  // members shown as in the conference
  auto deadline = o.for_s > 0 ? after_seconds(o.for_s) : after_seconds(10L * 365 * 86400);
  LineReader input;
  bool open = true;
  for (;;) {
    struct pollfd fds[2] = {{open ? 0 : -1, POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}};
    int n = poll(fds, 2, 100);
    if (n > 0 && open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) open = input.fill(0);
    bool leave = g_stop != 0 || std::chrono::steady_clock::now() >= deadline;
    std::string line;
    while (input.next(&line))
      if (line == "leave") leave = true;
    // What arrived before the leave is shown first.
    std::deque<ConferenceWatch::Step> steps;
    {
      std::lock_guard<std::mutex> guard(client->lock);
      steps.swap(watch.steps);
    }
    for (const auto &s : steps) {
      auto key = std::make_pair(s.uid, s.stream);
      switch (s.kind) {
        case ConferenceWatch::Step::JOINED:
          if (present.insert(s.uid).second)
            say("[%s] %s is in the conference\n", clock_now().c_str(), printable(s.text.c_str()).c_str());
          if (s.value && !streams.count(key)) {
            streams[key] = s.text;
            say("[%s] %s publishes stream %u\n", clock_now().c_str(), printable(s.text.c_str()).c_str(), s.stream);
            ZalvioConferenceSubscribe(s.uid, s.stream, ZALVIO_CONF_AUDIO);
          }
          break;
        case ConferenceWatch::Step::EVENT:
          if (s.uid == 0 && s.value == ZALVIO_CONF_PUBLISHED) {
            ZalvioConferenceDescribe(0, s.stream, 1, CONF_OFFER);
          } else if (s.uid == 0 && s.value == ZALVIO_CONF_ANSWER) {
            say("[%s] publishing stream %u (audio)\n", clock_now().c_str(), s.stream);
          } else if (s.uid && s.value == ZALVIO_CONF_OFFER) {
            ZalvioConferenceDescribe(s.uid, s.stream, 2, CONF_ANSWER);
            say("[%s] receiving %s stream %u\n", clock_now().c_str(), printable(streams[key].c_str()).c_str(),
                s.stream);
          }
          break;
        case ConferenceWatch::Step::ENDED: {
          std::string who = streams.count(key) ? streams[key] : "u" + std::to_string(s.uid);
          streams.erase(key);  // a later announcement of the member is news again
          say("[%s] %s left: stream %u ended\n", clock_now().c_str(), printable(who.c_str()).c_str(), s.stream);
          break;
        }
        case ConferenceWatch::Step::ANNOUNCED:
          say("[%s] the conference of #%u %s\n", clock_now().c_str(), s.uid,
              s.value ? "started" : "ended");
          break;
      }
    }
    if (leave) break;
  }
  ZalvioConferenceLeave();
  say("[%s] left the conference of #%u\n", clock_now().c_str(), gid);
  ZalvioConferenceSetListener(nullptr);
  return EXIT_OK;
}

// ---- main ----------------------------------------------------------------

enum : size_t { ARGS_SOME = ~(size_t)0 };  // at least two, checked by the command

struct Command {
  const char *name;
  size_t args;  // exactly this many arguments, or ARGS_SOME
  const char *usage;
  int (*run)(Zalvio *, Client *, const Options &);
};

// ---- fingerprint -----------------------------------------------------------

static int cmd_fingerprint(Zalvio *z, Client *client, const Options &o) {
  const std::string &peer = o.args[0];
  if (group_of(peer)) return fail(EXIT_USAGE, "groups are not protected end to end");
  // Online the own address is the service's; offline the stored one.
  if (!o.server.empty()) {
    client->show = Client::SHOW_NOTHING;
    int rc = connect(z, client, o);
    if (rc) return rc;
  }
  ZalvioEndToEndEncryption *e2e = z->getEndToEndEncryption();
  char *hex = e2e->getFingerprint(peer.c_str());
  int state = e2e->getPeerStatus(peer.c_str());
  std::string text = hex ? hex : "";
  free(hex);
  if (text.size() < 32) {
    say("%s: no fingerprint yet (no keys exchanged); protection: %s\n", printable(peer.c_str()).c_str(),
        protection_name(state));
    return EXIT_FAILED;
  }
  // The display form: groups of four, as both sides show it.
  std::string shown;
  for (size_t i = 0; i < 32; i += 4) shown += (i ? "-" : "") + text.substr(i, 4);
  say("%s: fingerprint %s\nprotection: %s\n", printable(peer.c_str()).c_str(), shown.c_str(),
      protection_name(state));
  return EXIT_OK;
}

// ---- certificates ----------------------------------------------------------

static int cmd_certificate(Zalvio *z, Client *client, const Options &o) {
  // The certificate names the own address: the service's when online.
  if (!o.server.empty()) {
    client->show = Client::SHOW_NOTHING;
    int rc = connect(z, client, o);
    if (rc) return rc;
  }
  const std::string &file = o.args[0];
  int rc = z->getEndToEndEncryption()->saveCertificate(file.c_str());
  if (rc == -2) return fail(EXIT_LOCAL, "cannot write %s", file.c_str());
  if (rc != 0) return fail(EXIT_FAILED, "no identity to certify yet");
  say("wrote your certificate to %s: give it to your peers (it holds no private key)\n",
      file.c_str());
  return EXIT_OK;
}

static int cmd_pin(Zalvio *z, Client *client, const Options &o) {
  const std::string &peer = o.args[0], &file = o.args[1];
  if (group_of(peer)) return fail(EXIT_USAGE, "groups are not protected end to end");
  client->show = Client::SHOW_NOTHING;
  int rc = connect(z, client, o);
  if (rc) return rc;
  ZalvioEndToEndEncryption *e2e = z->getEndToEndEncryption();
  e2e->enable(1);
  if (e2e->loadPeerCertificate(peer.c_str(), file.c_str()) != 0)
    return fail(EXIT_FAILED, "%s is not a valid certificate of %s", file.c_str(), peer.c_str());
  // The keys are asked for at once; the answer comes while the peer is online.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout_s);
  while (!e2e->isActive(peer.c_str()) && !g_stop && std::chrono::steady_clock::now() < deadline)
    usleep(50 * 1000);
  int state = e2e->getPeerStatus(peer.c_str());
  say("%s: identity pinned to %s; protection: %s\n", printable(peer.c_str()).c_str(), file.c_str(),
      e2e->isActive(peer.c_str()) ? protection_name(state) : "keys asked for (the peer is offline?)");
  return EXIT_OK;
}

static const Command COMMANDS[] = {
    {"send", 2, "send PEER TEXT", cmd_send},
    {"listen", 0, "listen", cmd_listen},
    {"history", 1, "history PEER", cmd_history},
    {"conversations", 0, "conversations", cmd_conversations},
    {"delete", 2, "delete PEER ID [--everyone]", cmd_delete},
    {"delete-conversation", 1, "delete-conversation PEER [--before TIME]",
     cmd_delete_conversation},
    {"block", 1, "block PEER", cmd_block},
    {"unblock", 1, "unblock PEER", cmd_unblock},
    {"blocked", 0, "blocked", cmd_blocked},
    {"chat", 1, "chat PEER", cmd_chat},
    {"get", 1, "get URL [-o FILE]", nullptr},  // needs no engine: see cmd_get
    {"preview", 1, "preview TEXT [-o FILE]", nullptr},  // nor this: see cmd_preview
    {"call", 1, "call PEER", cmd_call},
    {"answer", 0, "answer", cmd_answer},
    {"calls", 1, "calls PEER", cmd_calls},
    {"group", ARGS_SOME, "group create|add|remove|leave ...", cmd_group},
    {"profile", ARGS_SOME, "profile set-name NAME | profile show PEER", cmd_profile},
    {"conference", 1, "conference GROUP", cmd_conference},
    {"fingerprint", 1, "fingerprint PEER", cmd_fingerprint},
    {"certificate", 1, "certificate FILE", cmd_certificate},
    {"pin", 2, "pin PEER FILE", cmd_pin},
};

int main(int argc, char **argv) {
  g_out = g_out_fd >= 0 ? fdopen(g_out_fd, "w") : nullptr;
  if (!g_out) g_out = stderr;
  Options o;
  int rc = parse_options(argc, argv, &o);
  if (rc) return rc;
  if (o.command.empty()) {
    fputs(USAGE, stderr);
    return EXIT_USAGE;
  }
  const Command *command = nullptr;
  for (const Command &c : COMMANDS)
    if (o.command == c.name) command = &c;
  if (!command) return fail(EXIT_USAGE, "unknown command '%s' (see --help)", o.command.c_str());
  bool file_send = command->run == cmd_send && !o.file.empty() && o.args.size() == 1;
  if ((command->args == ARGS_SOME ? o.args.size() < 2 : o.args.size() != command->args) && !file_send)
    return fail(EXIT_USAGE, "usage: zalvio-cli [options] %s", command->usage);
  if (command->args > 0 && o.args[0].empty())
    return fail(EXIT_USAGE, "%s is empty", command->run ? "PEER" : "URL");
  if (!o.log.empty()) {
    int fd = open(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return fail(EXIT_USAGE, "cannot write the log file %s", o.log.c_str());
    dup2(fd, 1);
    close(fd);
  }
  catch_signals();
  if (!command->run) return o.command == "preview" ? cmd_preview(o) : cmd_get(o);

  Zalvio *z = ZalvioInstance(0);
  static Client client;  // the waker thread may outlive main's frame
  client.engine = z;
  start_waker(&client);
  rc = open_store(z, &client, o);
  if (rc == 0 && o.e2e) z->getEndToEndEncryption()->enable(1);
  if (rc == 0) rc = command->run(z, &client, o);
  client.show = Client::SHOW_NOTHING;
  z->stop();
  z->wait();
  z->setListener(nullptr);
  return rc;
}

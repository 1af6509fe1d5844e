// Moves the write-ahead log into the database file on a thread of its own.
//
// Left to SQLite, the commit that fills the log past its limit copies the
// log into the file and flushes both to disk before it returns: every few
// dozen messages one send would wait for two fsyncs. The store turns that
// off and hands the work to this thread instead, which runs a passive
// checkpoint on a connection of its own: it copies what no reader still
// needs, never waits for a lock, and the writers go on appending meanwhile.
//
// The store's connection calls request() from its commit hook with the
// number of pages the log holds; the thread wakes once the log holds
// CHECKPOINT_PAGES or more. A passive checkpoint never catches up with a
// writer that keeps committing, and the log only starts again from its
// beginning once everything in it was copied: so when it reaches
// CHECKPOINT_INLINE_PAGES, the commit that finds it there checkpoints
// itself, as SQLite would have, and the log stays bounded through a burst.
#pragma once

#include <pthread.h>
#include <sqlite3.h>

#include <cstdint>

enum : int { CHECKPOINT_PAGES = 1000, CHECKPOINT_INLINE_PAGES = 4000 };

class Checkpointer {
 public:
  Checkpointer();
  ~Checkpointer();
  Checkpointer(const Checkpointer &) = delete;
  Checkpointer &operator=(const Checkpointer &) = delete;

  // Opens its own connection to `path` and starts the thread. 0 or -1
  // (the store then leaves checkpoints to SQLite).
  int start(const char *path);
  // Ends the thread and closes its connection; the store checkpoints what
  // is left itself.
  void stop();
  bool running() const { return thread_ != 0; }
  // From the commit hook: the log holds `pages` pages.
  void request(int pages);
  // Checkpoints run so far (for tests and benchmarks).
  uint64_t runs();

 private:
  static void *main(void *arg);
  void loop();

  // All under lock_, except conn_, which only the thread uses once started.
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake_ = PTHREAD_COND_INITIALIZER;
  pthread_t thread_ = 0;
  sqlite3 *conn_ = nullptr;
  bool wanted_ = false;
  bool stopping_ = false;
  uint64_t runs_ = 0;
};

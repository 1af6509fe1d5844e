// The store's checkpoint thread. See checkpointer.h.
#include "app/checkpointer.h"

#include "util/logs.h"
#include "util/mutex.h"
#include "util/threads.h"

Checkpointer::Checkpointer() = default;

Checkpointer::~Checkpointer() {
  stop();
  pthread_cond_destroy(&wake_);
  pthread_mutex_destroy(&lock_);
}

int Checkpointer::start(const char *path) {
  if (thread_ || path == nullptr) return -1;
  sqlite3 *conn = nullptr;
  // Its own connection: a checkpoint on the store's would hold the store's
  // mutex, and every send with it.
  if (sqlite3_open_v2(path, &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(conn);
    return -1;
  }
  conn_ = conn;
  stopping_ = false;
  wanted_ = false;
  thread_ = thread_create(main, this, 0);
  if (thread_ == 0) {
    sqlite3_close(conn_);
    conn_ = nullptr;
    return -1;
  }
  thread_set_name(thread_, "zalvio-ckpt");
  return 0;
}

void Checkpointer::stop() {
  if (thread_ == 0) return;
  {
    MutexGuard g(&lock_);
    stopping_ = true;
    pthread_cond_signal(&wake_);
  }
  pthread_join(thread_, nullptr);
  thread_ = 0;
  sqlite3_close(conn_);
  conn_ = nullptr;
}

void Checkpointer::request(int pages) {
  if (pages < CHECKPOINT_PAGES) return;
  MutexGuard g(&lock_);
  if (wanted_) return;
  wanted_ = true;
  pthread_cond_signal(&wake_);
}

uint64_t Checkpointer::runs() {
  MutexGuard g(&lock_);
  return runs_;
}

void *Checkpointer::main(void *arg) {
  ((Checkpointer *)arg)->loop();
  return nullptr;
}

void Checkpointer::loop() {
  for (;;) {
    {
      MutexGuard g(&lock_);
      while (!wanted_ && !stopping_) pthread_cond_wait(&wake_, &lock_);
      if (stopping_) return;
      wanted_ = false;
    }
    // Busy (a restore, another checkpoint) is no failure: the next commit
    // past the limit asks again.
    int rc = sqlite3_wal_checkpoint_v2(conn_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) LOGE("checkpoint failed: %s", sqlite3_errmsg(conn_));
    MutexGuard g(&lock_);
    runs_++;
  }
}
